// The class table of the core dictionary: each class's identity (GUID, display name,
// parent) and its generic statics, the dictionary's records, and the build of all
// classes when the library is loaded.
//
// Load: every class in array order builds its metaclass and member list
// (InitializeClass); a parent always precedes its children, so each build finds its
// ancestors' metaclasses made. Unload: the metaclasses are released in reverse
// order, from CCfIVIInstrument back to CCfConfigured, each unregistered from the
// engine's table (which frees its current member list); member lists of earlier
// builds are swept from the engine's registry last. After unload no metaclass,
// member or factory of this library is left in the engine.
//
// Every static here is constant-initialised (constinit): only the load object runs
// code when the library is loaded, and it is defined last, so its destructor runs
// first when the library is unloaded, before those of the FMeta references.
#include <iterator>

#include "datadictionary/CCfBuses.h"
#include "datadictionary/CCfConfigured.h"
#include "datadictionary/CCfCoreDictionary.h"
#include "datadictionary/CCfData.h"
#include "datadictionary/CCfDevices.h"
#include "datadictionary/CCfProviders.h"
#include "datadictionary/cfxCoreIDs.h"
#include "objectdb/schema/OrbClassIDs.h"

CFX_DEFINE_CORE_CLASS(CCfConfigured, nullptr, kOrbPersistClassID, &CcfCreateBaseMetadata, "Configured",
                      cfxcore::CCfConfigured::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfManaged, CCfConfigured, "Managed", cfxcore::CCfManaged::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfDisplayed, CCfManaged, "Displayed", cfxcore::CCfDisplayed::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfHistoricalData, CCfDisplayed, "Historical Data", cfxcore::CCfHistoricalData::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfData, CCfDisplayed, "Data", cfxcore::CCfData::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfMeasurement, CCfData, "Measurement", cfxcore::CCfMeasurement::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfBus, CCfDisplayed, "Bus", cfxcore::CCfBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfPCIBus, CCfBus, "PCI Bus", cfxcore::CCfPCIBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfPXIBus, CCfPCIBus, "PXI Bus", cfxcore::CCfPXIBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfLPTBus, CCfBus, "LPT Bus", cfxcore::CCfLPTBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfRemote, CCfDisplayed, "Remote", cfxcore::CCfRemote::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfDevice, CCfDisplayed, "Device", cfxcore::CCfDevice::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfVantLoggerTask, CCfDisplayed, "Vant Logger Task", cfxcore::CCfVantLoggerTask::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfCOMBus, CCfBus, "COM Bus", cfxcore::CCfCOMBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfProvider, CCfDisplayed, "Provider", cfxcore::CCfProvider::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfObjectExpert, CCfProvider, "Object Expert", cfxcore::CCfObjectExpert::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfSoftware, CCfDisplayed, "Software", cfxcore::CCfSoftware::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfScale, CCfDisplayed, "Scale", cfxcore::CCfScale::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfIsaPnPBus, CCfBus, "IsaPnP Bus", cfxcore::CCfIsaPnPBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCf1394Bus, CCfBus, "1394 Bus", cfxcore::CCf1394Bus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfUSBBus, CCfBus, "USB Bus", cfxcore::CCfUSBBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfUIProvider, CCfProvider, "UI Provider", cfxcore::CCfUIProvider::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfVXIBus, CCfBus, "VXI Bus", cfxcore::CCfVXIBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfISABus, CCfBus, "ISA Bus", cfxcore::CCfISABus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfShadow, CCfDisplayed, "Shadow", cfxcore::CCfShadow::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfResourceExpert, CCfProvider, "Resource Expert", cfxcore::CCfResourceExpert::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfPCCardBus, CCfBus, "PCCard Bus", cfxcore::CCfPCCardBus::kID)
CFX_DEFINE_CORE_SUBCLASS(CCfIVIInstrument, CCfDisplayed, "IVI Instrument", cfxcore::CCfIVIInstrument::kID)

constinit const GUID kCcfCoreDictionaryID = {0x790f6a90, 0xe0d8, 0x11d3,
                                             {0xaa, 0x15, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

namespace {

// The classes in the order of the dictionary's array.
#define CFX_CORE_CLASSES_BUT_LAST(X)                                                                     \
  X(CCfConfigured) X(CCfManaged) X(CCfDisplayed) X(CCfHistoricalData) X(CCfData) X(CCfMeasurement)       \
  X(CCfBus) X(CCfPCIBus) X(CCfPXIBus) X(CCfLPTBus) X(CCfRemote) X(CCfDevice) X(CCfVantLoggerTask)       \
  X(CCfCOMBus) X(CCfProvider) X(CCfObjectExpert) X(CCfSoftware) X(CCfScale) X(CCfIsaPnPBus)            \
  X(CCf1394Bus) X(CCfUSBBus) X(CCfUIProvider) X(CCfVXIBus) X(CCfISABus) X(CCfShadow)                    \
  X(CCfResourceExpert) X(CCfPCCardBus)
#define CFX_CORE_CLASSES(X) CFX_CORE_CLASSES_BUT_LAST(X) X(CCfIVIInstrument)

#define CFX_CORE_RECORD(Class) &Class::ClassData,
#define CFX_CORE_SHAPE(Class) &k##Class##Shape,

#ifdef CFX_CORE_WITHOUT_LAST_CLASS
// Built so only for the tests: the dictionary as an older release described it, one
// class short. The class's metaclass is then never built, and release skips it.
constinit const cfxDictionaryClass* const kClassRecords[] = {CFX_CORE_CLASSES_BUT_LAST(CFX_CORE_RECORD) nullptr};
static_assert(std::size(kClassRecords) == 28);
#else
constinit const cfxDictionaryClass* const kClassRecords[] = {CFX_CORE_CLASSES(CFX_CORE_RECORD) nullptr};
static_assert(std::size(kClassRecords) == 29);
#endif
constinit const CcfClassShape* const kShapes[] = {CFX_CORE_CLASSES(CFX_CORE_SHAPE)};
static_assert(std::size(kShapes) == 28);

constinit const cfxDataDictionary kDictionary = {&kCcfCoreDictionaryID, kClassRecords};

CcfDictionaryLoad gLoad(kClassRecords, kShapes);

}  // namespace

const cfxDataDictionary* CcfLoadedCoreDictionary() { return gLoad.built() ? &kDictionary : nullptr; }
