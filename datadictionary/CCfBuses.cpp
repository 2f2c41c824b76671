/*
 * Describes the fields of the bus classes to the database engine and sets their defaults. The
 * constant tables pair each attribute's name and tag with a field offset; the FAttributes lists
 * wrap them, and CcfCreateMetadata turns their rows into engine members when the dictionary is
 * loaded. The InitializeInstance chain works on single objects instead: each first runs its
 * parent's, then resets the fields its class adds, then writes its own class and parent GUIDs over
 * those the parent left.
 */
#include "datadictionary/CCfBuses.h"
#include "datadictionary/cfxCoreIDs.h"

namespace {

// Row order is the order of the engine members and has to match the order of the fields in the
// class. No row names a storage, so each takes the default of 1.
constexpr CcfAttribute kBus[] = {
    {"ID Number", cfxcore::CCfBus::kIDNumber, OrbOffsetOf(CCfBus, fIDNumber)},
    {"ID String", cfxcore::CCfBus::kIDString, OrbOffsetOf(CCfBus, fIDString)},
    {"Serial Number", cfxcore::CCfBus::kSerialNumber, OrbOffsetOf(CCfBus, fSerialNumber)},
    {"Serial String", cfxcore::CCfBus::kSerialString, OrbOffsetOf(CCfBus, fSerialString)},
};

// Sibling classes reuse tags: 0x58C00014 is the first address of six kinds of bus.
constexpr CcfAttribute kPCIBus[] = {
    {"Bus Number", cfxcore::CCfPCIBus::kBusNumber, OrbOffsetOf(CCfPCIBus, fBusNumber)},
    {"Device Number", cfxcore::CCfPCIBus::kDeviceNumber, OrbOffsetOf(CCfPCIBus, fDeviceNumber)},
    {"Function Number", cfxcore::CCfPCIBus::kFunctionNumber, OrbOffsetOf(CCfPCIBus, fFunctionNumber)},
};
// Holds only what PXI adds; the inherited rows come from the parents' builders. A PXI bus ends up
// with 24 attribute members: 5 configured, 2 managed, 9 displayed, 4 bus, 3 PCI and this one.
constexpr CcfAttribute kPXIBus[] = {
    {"Slot Number", cfxcore::CCfPXIBus::kSlotNumber, OrbOffsetOf(CCfPXIBus, fSlotNumber)},
};
constexpr CcfAttribute kLPTBus[] = {
    {"Port Number", cfxcore::CCfLPTBus::kPortNumber, OrbOffsetOf(CCfLPTBus, fPortNumber)},
};
constexpr CcfAttribute kCOMBus[] = {
    {"Port Number", cfxcore::CCfCOMBus::kPortNumber, OrbOffsetOf(CCfCOMBus, fPortNumber)},
};
constexpr CcfAttribute kIsaPnPBus[] = {
    {"Logical Device", cfxcore::CCfIsaPnPBus::kLogicalDevice, OrbOffsetOf(CCfIsaPnPBus, fLogicalDevice)},
};
constexpr CcfAttribute kVXIBus[] = {
    {"System Number", cfxcore::CCfVXIBus::kSystemNumber, OrbOffsetOf(CCfVXIBus, fSystemNumber)},
    {"Logical Address", cfxcore::CCfVXIBus::kLogicalAddress, OrbOffsetOf(CCfVXIBus, fLogicalAddress)},
};
constexpr CcfAttribute kISABus[] = {
    {"Base Address", cfxcore::CCfISABus::kBaseAddress, OrbOffsetOf(CCfISABus, fBaseAddress)},
};
constexpr CcfAttribute kPCCardBus[] = {
    {"Socket Number", cfxcore::CCfPCCardBus::kSocketNumber, OrbOffsetOf(CCfPCCardBus, fSocketNumber)},
};

}  // namespace

// Constant initialisation matters here: gLoad's constructor, in another source file, reads these
// lists while the library loads, and the order of dynamic initialisers across source files is not
// defined.
constinit const CcfAttributeList CCfBus::FAttributes = CcfAttributes(kBus);
constinit const CcfAttributeList CCfPCIBus::FAttributes = CcfAttributes(kPCIBus);
constinit const CcfAttributeList CCfPXIBus::FAttributes = CcfAttributes(kPXIBus);
constinit const CcfAttributeList CCfLPTBus::FAttributes = CcfAttributes(kLPTBus);
constinit const CcfAttributeList CCfCOMBus::FAttributes = CcfAttributes(kCOMBus);
constinit const CcfAttributeList CCfIsaPnPBus::FAttributes = CcfAttributes(kIsaPnPBus);
// The class has no fields of its own, and C++ has no zero-length array for CcfAttributes to take,
// so the empty list is written out.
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
  // Comes after the parent call, which left the GUIDs of CCfDisplayed and CCfManaged here. ID is
  // the static of this class, not of the object's real class, so a subclass has to write its own
  // again.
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
  // For a PXI bus this is the sixth write of the pair, and the last one stands: CCfPXIBus, with
  // CCfPCIBus rather than CCfBus as its base.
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

// Needed although the class adds no field: with the inherited initializer alone, the object would
// say it is a CCfBus derived from CCfDisplayed.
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
  // The three extra arguments go up the chain unchanged; the root initializer leaves them unnamed
  // and uses none of them.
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
