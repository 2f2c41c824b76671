#include "datadictionary/CCfBuses.h"

namespace {

constexpr CcfAttribute kBus[] = {
    {"ID Number", 0x58C00010, OrbOffsetOf(CCfBus, fIDNumber)},
    {"ID String", 0xB8C00011, OrbOffsetOf(CCfBus, fIDString)},
    {"Serial Number", 0x58C00012, OrbOffsetOf(CCfBus, fSerialNumber)},
    {"Serial String", 0xB8C00013, OrbOffsetOf(CCfBus, fSerialString)},
};

// Sibling classes reuse tags: 0x58C00014 is the first address of six kinds of bus.
constexpr CcfAttribute kPCIBus[] = {
    {"Bus Number", 0x58C00014, OrbOffsetOf(CCfPCIBus, fBusNumber)},
    {"Device Number", 0x58C00015, OrbOffsetOf(CCfPCIBus, fDeviceNumber)},
    {"Function Number", 0x58C00016, OrbOffsetOf(CCfPCIBus, fFunctionNumber)},
};
constexpr CcfAttribute kPXIBus[] = {{"Slot Number", 0x58C00017, OrbOffsetOf(CCfPXIBus, fSlotNumber)}};
constexpr CcfAttribute kLPTBus[] = {{"Port Number", 0x58C00014, OrbOffsetOf(CCfLPTBus, fPortNumber)}};
constexpr CcfAttribute kCOMBus[] = {{"Port Number", 0x58C00014, OrbOffsetOf(CCfCOMBus, fPortNumber)}};
constexpr CcfAttribute kIsaPnPBus[] = {{"Logical Device", 0x58C00014, OrbOffsetOf(CCfIsaPnPBus, fLogicalDevice)}};
constexpr CcfAttribute kVXIBus[] = {
    {"System Number", 0x58C00014, OrbOffsetOf(CCfVXIBus, fSystemNumber)},
    {"Logical Address", 0x58C00015, OrbOffsetOf(CCfVXIBus, fLogicalAddress)},
};
constexpr CcfAttribute kISABus[] = {{"Base Address", 0x58C00014, OrbOffsetOf(CCfISABus, fBaseAddress)}};
constexpr CcfAttribute kPCCardBus[] = {{"Socket Number", 0x58C00014, OrbOffsetOf(CCfPCCardBus, fSocketNumber)}};

}  // namespace

constinit const CcfAttributeList CCfBus::FAttributes = CcfAttributes(kBus);
constinit const CcfAttributeList CCfPCIBus::FAttributes = CcfAttributes(kPCIBus);
constinit const CcfAttributeList CCfPXIBus::FAttributes = CcfAttributes(kPXIBus);
constinit const CcfAttributeList CCfLPTBus::FAttributes = CcfAttributes(kLPTBus);
constinit const CcfAttributeList CCfCOMBus::FAttributes = CcfAttributes(kCOMBus);
constinit const CcfAttributeList CCfIsaPnPBus::FAttributes = CcfAttributes(kIsaPnPBus);
constinit const CcfAttributeList CCf1394Bus::FAttributes = {nullptr, 0};
constinit const CcfAttributeList CCfUSBBus::FAttributes = {nullptr, 0};
constinit const CcfAttributeList CCfVXIBus::FAttributes = CcfAttributes(kVXIBus);
constinit const CcfAttributeList CCfISABus::FAttributes = CcfAttributes(kISABus);
constinit const CcfAttributeList CCfPCCardBus::FAttributes = CcfAttributes(kPCCardBus);

int32_t CCfBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDisplayed::InitializeInstance(object, a, b, c);
  auto* bus = static_cast<CCfBus*>(object);
  bus->fIDNumber = 0;
  CcfEmpty(bus->fIDString);
  bus->fSerialNumber = 0;
  CcfEmpty(bus->fSerialString);
  CcfSetClassIDs(object, ID, CCfDisplayed::ID);
  return 0;
}

int32_t CCfPCIBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  auto* bus = static_cast<CCfPCIBus*>(object);
  bus->fBusNumber = 0;
  bus->fDeviceNumber = 0;
  bus->fFunctionNumber = 0;
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCfPXIBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfPCIBus::InitializeInstance(object, a, b, c);
  static_cast<CCfPXIBus*>(object)->fSlotNumber = 0;
  CcfSetClassIDs(object, ID, CCfPCIBus::ID);
  return 0;
}

int32_t CCfLPTBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  static_cast<CCfLPTBus*>(object)->fPortNumber = 0;
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCfCOMBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  static_cast<CCfCOMBus*>(object)->fPortNumber = 0;
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCfIsaPnPBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  static_cast<CCfIsaPnPBus*>(object)->fLogicalDevice = 0;
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCf1394Bus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCfUSBBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCfVXIBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  auto* bus = static_cast<CCfVXIBus*>(object);
  bus->fSystemNumber = 0;
  bus->fLogicalAddress = 0;
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCfISABus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  static_cast<CCfISABus*>(object)->fBaseAddress = 0;
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}

int32_t CCfPCCardBus::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfBus::InitializeInstance(object, a, b, c);
  static_cast<CCfPCCardBus*>(object)->fSocketNumber = 0;
  CcfSetClassIDs(object, ID, CCfBus::ID);
  return 0;
}
