// The data dictionary of the whole-library read tests (ReadConfiguration.h):
// three classes in a chain below the core dictionary's "Device" (so Device,
// Displayed, Managed and Configured are their ancestors), the first holding one
// attribute of every value type. The library links the core dictionary, as a
// dictionary of another component does, and sits beside it.
#include "datadictionary/CCfDevices.h"

class CRdItem : public CCfDevice {
  CFX_CORE_CLASS(CRdItem, 8101)
  int32_t fI32 = 0;
  uint32_t fU32 = 0;
  double fF64 = 0;
  EOrbUnicode fString{this};
  COrbIDSwizzler fReference;
  EOrbGuid fGuid;
  EOrbBlob fBlob{this};
  EOrbBlob fI32Array{this};
  EOrbBlob fU32Array{this};
  EOrbBlob fF64Array{this};
  EOrbBlob fStringArray{this};
  EOrbBlob fReferenceArray{this};
  EOrbBlob fGuidArray{this};
  uint32_t fClassOnly = 0;
};

class CRdSubItem : public CRdItem {
  CFX_CORE_CLASS(CRdSubItem, 8102)
};

class CRdLeaf : public CRdSubItem {
  CFX_CORE_CLASS(CRdLeaf, 8103)
};

namespace {

// Internal tags: a reference array is a blob of storage code 6.
constexpr CcfAttribute kItem[] = {
    {"I32", 0x5AC00100, OrbOffsetOf(CRdItem, fI32)},
    {"U32", 0x58C00101, OrbOffsetOf(CRdItem, fU32)},
    {"F64", 0x68C00102, OrbOffsetOf(CRdItem, fF64)},
    {"String", 0xB8C00103, OrbOffsetOf(CRdItem, fString)},
    {"Reference", 0x20C00104, OrbOffsetOf(CRdItem, fReference)},
    {"Guid", 0xE0C10105, OrbOffsetOf(CRdItem, fGuid)},
    {"Blob", 0xE2C00106, OrbOffsetOf(CRdItem, fBlob)},
    {"I32 Array", 0xE2C02107, OrbOffsetOf(CRdItem, fI32Array)},
    {"U32 Array", 0xE2C04108, OrbOffsetOf(CRdItem, fU32Array)},
    {"F64 Array", 0xE2C06109, OrbOffsetOf(CRdItem, fF64Array)},
    {"String Array", 0xE2C0810A, OrbOffsetOf(CRdItem, fStringArray)},
    {"Reference Array", 0xE2C0C10B, OrbOffsetOf(CRdItem, fReferenceArray)},
    {"Guid Array", 0xE2C0A10C, OrbOffsetOf(CRdItem, fGuidArray)},
    {"Class Only", 0x58C00110, OrbOffsetOf(CRdItem, fClassOnly), OrbStorage(0)},
};

constexpr GUID kDictionaryID = {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

}  // namespace

const CcfAttributeList CRdItem::FAttributes = CcfAttributes(kItem);
const CcfAttributeList CRdSubItem::FAttributes = {nullptr, 0};
const CcfAttributeList CRdLeaf::FAttributes = {nullptr, 0};

CFX_DEFINE_CORE_SUBCLASS(CRdItem, CCfDevice, "Read Item",
                         {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x81, 0x01}})
CFX_DEFINE_CORE_SUBCLASS(CRdSubItem, CRdItem, "Read Sub Item",
                         {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x81, 0x02}})
CFX_DEFINE_CORE_SUBCLASS(CRdLeaf, CRdSubItem, "Read Leaf",
                         {0x5eadd000, 0x7a1e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0x81, 0x03}})

// The class object (a == 1) holds the class-level value.
int32_t CRdItem::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CCfDevice::InitializeInstance(object, a, b, c);
  static_cast<CRdItem*>(object)->fClassOnly = a == 1 ? 0xC1A55 : 0;
  CcfSetClassIDs(object, ID, CCfDevice::ID);
  return 0;
}

int32_t CRdSubItem::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CRdItem::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CRdItem::ID);
  return 0;
}

int32_t CRdLeaf::InitializeInstance(COrbPersist* object, int32_t a, int32_t b, const int32_t* c) {
  CRdSubItem::InitializeInstance(object, a, b, c);
  CcfSetClassIDs(object, ID, CRdSubItem::ID);
  return 0;
}

namespace {

const cfxDictionaryClass* const kClassRecords[] = {&CRdItem::ClassData, &CRdSubItem::ClassData, &CRdLeaf::ClassData,
                                                   nullptr};
const CcfClassShape* const kShapes[] = {&kCRdItemShape, &kCRdSubItemShape, &kCRdLeafShape};

const cfxDataDictionary kDictionary = {&kDictionaryID, kClassRecords};

CcfDictionaryLoad gLoad(kClassRecords, kShapes);

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT cfxGetDictionary(void** dictionary) {
  if (!gLoad.built()) return E_OUTOFMEMORY;
  *dictionary = const_cast<cfxDataDictionary*>(&kDictionary);
  return S_OK;
}
