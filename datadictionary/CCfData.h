#pragma once
// Data objects: historical data, data with a direction and a current value, and
// measurements.
#include "datadictionary/CCfConfigured.h"

class CCfHistoricalData : public CCfDisplayed {
  CFX_CORE_CLASS(CCfHistoricalData, 1790)
};

class CCfData : public CCfDisplayed {
  CFX_CORE_CLASS(CCfData, 64)
  uint32_t fDirection = 0;
  EOrbBlob fCurrentValue{this};
};

class CCfMeasurement : public CCfData {
  CFX_CORE_CLASS(CCfMeasurement, 66)
  EOrbBlob fTasks{this};
  EOrbGuid fStyle;
};
