#pragma once
// Devices and what is installed or shown beside them: remote systems, shadows of
// remote objects, instruments, software, scales and logger tasks.
#include "datadictionary/CCfConfigured.h"

class CCfDevice : public CCfDisplayed {
  CFX_CORE_CLASS(CCfDevice, 42)
  uint32_t fProductNumber = 0;
  int32_t fIsPresent = 0;
  COrbIDSwizzler fBus;  // the bus the device sits on
};

class CCfRemote : public CCfDisplayed {
  CFX_CORE_CLASS(CCfRemote, 4002)
};

class CCfShadow : public CCfDisplayed {
  CFX_CORE_CLASS(CCfShadow, 534)
  EOrbUnicode fIPAddress{this};
  EOrbGuid fRemoveObjectID;
};

class CCfIVIInstrument : public CCfDisplayed {
  CFX_CORE_CLASS(CCfIVIInstrument, 40)
};

class CCfVantLoggerTask : public CCfDisplayed {
  CFX_CORE_CLASS(CCfVantLoggerTask, 2780)
};

class CCfSoftware : public CCfDisplayed {
  CFX_CORE_CLASS(CCfSoftware, 38)
  EOrbUnicode fVersion{this};
  EOrbUnicode fDescription{this};
  EOrbUnicode fPlatform{this};
  EOrbGuid fInstallerID;
  EOrbUnicode fPath{this};
  uint32_t fIsLaunchable = 0;
};

class CCfScale : public CCfDisplayed {
  CFX_CORE_CLASS(CCfScale, 36)
};
