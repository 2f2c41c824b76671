/*
 * Gives three schema classes their attribute tables and the defaults of their new objects. Each
 * table row ties an attribute's name and tag to the offset of the field that holds it, and a list
 * covers just what its class adds. InitializeInstance works from the ancestor down: the parent's
 * defaults first, then the class's own, then the class and base class IDs.
 */
#include "datadictionary/CCfData.h"
#include "datadictionary/cfxCoreIDs.h"

namespace {

constexpr CcfAttribute kData[] = {
    {"Direction", cfxcore::CCfData::kDirection, OrbOffsetOf(CCfData, fDirection)},
    {"Current Value", cfxcore::CCfData::kCurrentValue, OrbOffsetOf(CCfData, fCurrentValue)},
};

constexpr CcfAttribute kMeasurement[] = {
    {"Tasks", cfxcore::CCfMeasurement::kTasks, OrbOffsetOf(CCfMeasurement, fTasks)},
    {"Style", cfxcore::CCfMeasurement::kStyle, OrbOffsetOf(CCfMeasurement, fStyle)},
};

// The UI provider that shows measurements.
constexpr GUID kMeasurementUIProvider = {0xbfcd11be, 0xbf2a, 0x48f7, {0xb2, 0xad, 0xe1, 0x58, 0x43, 0x3e, 0x93, 0xa3}};

}  // namespace

// An empty list, since this class adds no attributes. constinit rejects a list that would need
// run-time setup, so the lists are ready before the classes are built at library load.
constinit const CcfAttributeList CCfHistoricalData::FAttributes = {nullptr, 0};
constinit const CcfAttributeList CCfData::FAttributes = CcfAttributes(kData);
constinit const CcfAttributeList CCfMeasurement::FAttributes = CcfAttributes(kMeasurement);

int32_t CCfHistoricalData::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

// "Current Value" keeps what the object has.
int32_t CCfData::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  static_cast<CCfData*>(object)->fDirection = 0;
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

// A measurement is visible and shown by its own UI provider; "Tasks" keeps what
// the object has.
int32_t CCfMeasurement::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfData::InitializeInstance(object, a, b, c);
  auto* measurement = static_cast<CCfMeasurement*>(object);
  CcfSetGuid(measurement->fUIProvider, kMeasurementUIProvider);
  measurement->fIsVisible = 1;
  CcfClearGuid(measurement->fStyle);
  // Must follow the parent call, which has just stamped the object with CCfData::ID.
  CcfSetClassIDs(object, ID, CCfData::ID);
  return 0;
}
