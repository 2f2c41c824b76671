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
#include "objectdb/schema/OrbClassIDs.h"

CFX_DEFINE_CORE_CLASS(CCfConfigured, nullptr, kOrbPersistClassID, &CcfCreateBaseMetadata, "Configured",
                      {0x11ce020d, 0x6a45, 0x421b, {0xbf, 0xde, 0xc4, 0x92, 0x07, 0x96, 0x0c, 0xd6}})
CFX_DEFINE_CORE_SUBCLASS(CCfManaged, CCfConfigured, "Managed",
                         {0x1068d3b0, 0xd02e, 0x43c5, {0x81, 0x7f, 0x2c, 0x61, 0xbe, 0x64, 0xf3, 0x49}})
CFX_DEFINE_CORE_SUBCLASS(CCfDisplayed, CCfManaged, "Displayed",
                         {0xc6f302b8, 0x5260, 0x43c3, {0xa8, 0x1d, 0xbf, 0x74, 0x1e, 0x6d, 0x3a, 0x80}})
CFX_DEFINE_CORE_SUBCLASS(CCfHistoricalData, CCfDisplayed, "Historical Data",
                         {0x09ca0dd2, 0xddb8, 0x11d3, {0x80, 0xb3, 0x00, 0x50, 0xda, 0x64, 0x9d, 0x5a}})
CFX_DEFINE_CORE_SUBCLASS(CCfData, CCfDisplayed, "Data",
                         {0xf5d1d4de, 0x69b2, 0x498f, {0xac, 0x42, 0x61, 0x7e, 0xaa, 0xfd, 0x68, 0xdb}})
CFX_DEFINE_CORE_SUBCLASS(CCfMeasurement, CCfData, "Measurement",
                         {0x09d6a476, 0xde90, 0x4503, {0xa5, 0x00, 0x58, 0xf1, 0xb6, 0x73, 0xaa, 0xfd}})
CFX_DEFINE_CORE_SUBCLASS(CCfBus, CCfDisplayed, "Bus",
                         {0x94eb0249, 0xe15a, 0x4d37, {0x81, 0xc2, 0x8b, 0x15, 0x1a, 0x80, 0x0d, 0x61}})
CFX_DEFINE_CORE_SUBCLASS(CCfPCIBus, CCfBus, "PCI Bus",
                         {0x61f9cdaa, 0xdaa3, 0x4c08, {0xa7, 0x09, 0x39, 0x78, 0xf2, 0x1a, 0x73, 0xd1}})
CFX_DEFINE_CORE_SUBCLASS(CCfPXIBus, CCfPCIBus, "PXI Bus",
                         {0x219a8b0e, 0x48f9, 0x40c5, {0x95, 0x74, 0x5e, 0x02, 0xbd, 0x2f, 0x6b, 0x3e}})
CFX_DEFINE_CORE_SUBCLASS(CCfLPTBus, CCfBus, "LPT Bus",
                         {0x2613fb58, 0xfbbb, 0x4aa5, {0xb8, 0xe2, 0x75, 0xda, 0x4c, 0x80, 0x82, 0x02}})
CFX_DEFINE_CORE_SUBCLASS(CCfRemote, CCfDisplayed, "Remote",
                         {0x2bfb3a10, 0xb5a3, 0x11d4, {0x81, 0x22, 0x00, 0x90, 0x27, 0x6f, 0x59, 0xe1}})
CFX_DEFINE_CORE_SUBCLASS(CCfDevice, CCfDisplayed, "Device",
                         {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}})
CFX_DEFINE_CORE_SUBCLASS(CCfVantLoggerTask, CCfDisplayed, "Vant Logger Task",
                         {0x4baea889, 0xc43d, 0x43f9, {0x82, 0xdc, 0x82, 0x2c, 0x39, 0xb2, 0x80, 0x06}})
CFX_DEFINE_CORE_SUBCLASS(CCfCOMBus, CCfBus, "COM Bus",
                         {0x511804cb, 0xb8ba, 0x4861, {0xbc, 0x46, 0x36, 0x0a, 0x4d, 0xcd, 0xa8, 0xa1}})
CFX_DEFINE_CORE_SUBCLASS(CCfProvider, CCfDisplayed, "Provider",
                         {0xee3a936e, 0xb76a, 0x4ec2, {0x83, 0xbd, 0xbb, 0x80, 0x77, 0xd5, 0x5e, 0xa9}})
CFX_DEFINE_CORE_SUBCLASS(CCfObjectExpert, CCfProvider, "Object Expert",
                         {0x5e96bdb6, 0x2e89, 0x471f, {0x88, 0xde, 0x16, 0x60, 0x64, 0x7e, 0x7f, 0x32}})
CFX_DEFINE_CORE_SUBCLASS(CCfSoftware, CCfDisplayed, "Software",
                         {0x61e9dd3d, 0x08ee, 0x4c40, {0x93, 0xdd, 0xfa, 0x8d, 0xa9, 0x04, 0x16, 0x80}})
CFX_DEFINE_CORE_SUBCLASS(CCfScale, CCfDisplayed, "Scale",
                         {0x6ca2d9f4, 0xe19a, 0x4cec, {0xb3, 0x83, 0x35, 0x49, 0x3e, 0x8f, 0xfd, 0xa2}})
CFX_DEFINE_CORE_SUBCLASS(CCfIsaPnPBus, CCfBus, "IsaPnP Bus",
                         {0x6d9d57e2, 0xda89, 0x41ea, {0x84, 0xa0, 0x70, 0xbf, 0x79, 0x46, 0x0e, 0x3c}})
CFX_DEFINE_CORE_SUBCLASS(CCf1394Bus, CCfBus, "1394 Bus",
                         {0x7da4bdb8, 0x2e18, 0x47a8, {0x86, 0x1c, 0xbe, 0x8a, 0x4f, 0xe4, 0xaf, 0x54}})
CFX_DEFINE_CORE_SUBCLASS(CCfUSBBus, CCfBus, "USB Bus",
                         {0x95a247b1, 0x1ac6, 0x43ea, {0xa1, 0x96, 0x93, 0xb5, 0x64, 0xe9, 0x29, 0x23}})
CFX_DEFINE_CORE_SUBCLASS(CCfUIProvider, CCfProvider, "UI Provider",
                         {0x9789de7d, 0xa202, 0x4524, {0xb1, 0x6c, 0xf2, 0x40, 0x01, 0x7b, 0x1d, 0x0c}})
CFX_DEFINE_CORE_SUBCLASS(CCfVXIBus, CCfBus, "VXI Bus",
                         {0x9928a024, 0x6ecd, 0x4f4f, {0xae, 0xb2, 0x72, 0x61, 0x75, 0x1f, 0x42, 0xc6}})
CFX_DEFINE_CORE_SUBCLASS(CCfISABus, CCfBus, "ISA Bus",
                         {0xb122afb8, 0x3dc9, 0x4ba7, {0xae, 0x79, 0x81, 0xc1, 0x6f, 0x05, 0x66, 0x3d}})
CFX_DEFINE_CORE_SUBCLASS(CCfShadow, CCfDisplayed, "Shadow",
                         {0xc3698b2e, 0xf52c, 0x4ea6, {0xae, 0x52, 0xdd, 0x01, 0x75, 0x41, 0x89, 0xb3}})
CFX_DEFINE_CORE_SUBCLASS(CCfResourceExpert, CCfProvider, "Resource Expert",
                         {0xc7d5733e, 0xac47, 0x4dda, {0x9e, 0x9c, 0xab, 0xcd, 0x82, 0xf5, 0xc0, 0x16}})
CFX_DEFINE_CORE_SUBCLASS(CCfPCCardBus, CCfBus, "PCCard Bus",
                         {0xcd4f0eaa, 0x9a86, 0x4e5b, {0xa0, 0x32, 0x5e, 0xd0, 0xff, 0x94, 0xbd, 0xc9}})
CFX_DEFINE_CORE_SUBCLASS(CCfIVIInstrument, CCfDisplayed, "IVI Instrument",
                         {0xe4300422, 0x34f9, 0x44d6, {0x80, 0xde, 0xda, 0x2b, 0xa3, 0x25, 0x1a, 0x54}})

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
