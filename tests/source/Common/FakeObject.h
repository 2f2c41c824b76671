#pragma once
// A test object: attributes in a table, reference counted, acting as its own
// class so that the declared type of each attribute can be asked through
// GetClass, GetMetaAttribute and GetType. Operations the tests do not use
// answer E_NOTIMPL. Live() counts the fakes alive, to find missing releases.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "source/Common/IcfxObject.h"
#include "source/Common/cfxMemory.h"
#include "support/GuidCompare.h"

namespace cfxtest {

class FakeObject final : public IcfxClass {
 public:
  struct Attribute {
    uint32_t type = 0;
    HRESULT getResult = S_OK;  // a failure makes every getter of the attribute fail
    int32_t i32 = 0;
    uint32_t u32 = 0;
    double f64 = 0;
    const wchar_t* string = nullptr;  // null: the getter hands out null
    GUID guid{};
    FakeObject* reference = nullptr;
    std::vector<int32_t> i32s;
    std::vector<uint32_t> u32s;
    std::vector<double> f64s;
    std::vector<std::wstring> strings;
    std::vector<FakeObject*> references;
    std::vector<GUID> guids;
  };

  explicit FakeObject(const GUID& id = {}) : id_(id) { ++LiveCount(); }
  static int Live() { return LiveCount(); }

  std::map<cfxAttributeID, Attribute> attributes;
  std::vector<cfxAttributeID> setCalls;  // attributes changed through a setter
  int32_t references() const { return references_; }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (zk::qal::GuidEquals(iid, IID_IUnknown) || zk::qal::GuidEquals(iid, IID_IcfxObject) ||
        zk::qal::GuidEquals(iid, IID_IcfxClass)) {
      *out = static_cast<IcfxClass*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
  uint32_t Release() override {
    const int32_t left = --references_;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }

  HRESULT GetID(cfxID* out) override {
    *out = id_;
    return S_OK;
  }
  HRESULT GetClass(IcfxClass** out) override {
    AddRef();
    *out = this;
    return S_OK;
  }
  HRESULT GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) override;

  HRESULT SetI32(cfxAttributeID id, int32_t v) override { return Set(id, cfxI32Type, [&](Attribute& a) { a.i32 = v; }); }
  HRESULT SetU32(cfxAttributeID id, uint32_t v) override { return Set(id, cfxU32Type, [&](Attribute& a) { a.u32 = v; }); }
  HRESULT SetF64(cfxAttributeID id, double v) override { return Set(id, cfxF64Type, [&](Attribute& a) { a.f64 = v; }); }
  HRESULT SetGuid(cfxAttributeID id, GUID v) override { return Set(id, cfxGuidType, [&](Attribute& a) { a.guid = v; }); }
  HRESULT SetString(cfxAttributeID id, const wchar_t* v) override {
    return Set(id, cfxStringType, [&](Attribute& a) { a.strings.assign(1, v); });
  }

  HRESULT GetI32(cfxAttributeID id, int32_t* out) override { return Get(id, [&](Attribute& a) { *out = a.i32; }); }
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override { return Get(id, [&](Attribute& a) { *out = a.u32; }); }
  HRESULT GetF64(cfxAttributeID id, double* out) override { return Get(id, [&](Attribute& a) { *out = a.f64; }); }
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override { return Get(id, [&](Attribute& a) { *out = a.guid; }); }
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override {
    wchar_t* copy = nullptr;
    const HRESULT result = Get(id, [&](Attribute& a) { copy = a.string == nullptr ? nullptr : cfxCopyString(a.string); });
    if (SUCCEEDED(result)) *out = copy;
    return result;
  }
  HRESULT GetReference(cfxAttributeID id, IcfxObject** out) override {
    return Get(id, [&](Attribute& a) {
      if (a.reference != nullptr) a.reference->AddRef();
      *out = a.reference;
    });
  }

  HRESULT GetI32Array(cfxAttributeID id, uint32_t n, int32_t* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::i32s); }
  HRESULT GetU32Array(cfxAttributeID id, uint32_t n, uint32_t* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::u32s); }
  HRESULT GetF64Array(cfxAttributeID id, uint32_t n, double* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::f64s); }
  HRESULT GetGuidArray(cfxAttributeID id, uint32_t n, GUID* b, uint32_t* c) override { return Array(id, n, b, c, &Attribute::guids); }
  HRESULT GetStringArray(cfxAttributeID id, uint32_t n, wchar_t** b, uint32_t* c) override {
    return Array(id, n, b, c, &Attribute::strings, [](const std::wstring& s) { return cfxCopyString(s.c_str()); });
  }
  HRESULT GetReferenceArray(cfxAttributeID id, uint32_t n, IcfxObject** b, uint32_t* c) override {
    return Array(id, n, b, c, &Attribute::references, [](FakeObject* o) -> IcfxObject* {
      if (o != nullptr) o->AddRef();
      return o;
    });
  }

  // Not used by the tests.
  HRESULT IsType(uint32_t, cfxID*, int32_t*) override { return E_NOTIMPL; }
  HRESULT Check(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Commit(IcfxError**) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT EnumAttributes(IcfxEnumAttributeID**) override { return E_NOTIMPL; }
  HRESULT SetBlob(cfxAttributeID, IcfxBlob*) override { return E_NOTIMPL; }
  HRESULT SetReference(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT SetI32Array(cfxAttributeID, uint32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT SetU32Array(cfxAttributeID, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetF64Array(cfxAttributeID, uint32_t, double*) override { return E_NOTIMPL; }
  HRESULT SetGuidArray(cfxAttributeID, uint32_t, GUID*) override { return E_NOTIMPL; }
  HRESULT SetStringArray(cfxAttributeID, uint32_t, wchar_t**) override { return E_NOTIMPL; }
  HRESULT SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetBlob(cfxAttributeID, IcfxBlob**) override { return E_NOTIMPL; }
  HRESULT AddToReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) override { return E_NOTIMPL; }
  HRESULT GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID**) override { return E_NOTIMPL; }
  HRESULT Clone(BOOL, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetAccess(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetAccess(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetStorage(IcfxStorage**) override { return E_NOTIMPL; }
  HRESULT GetName(wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetBaseClass(IcfxClass**) override { return E_NOTIMPL; }
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID**) override { return E_NOTIMPL; }

 private:
  ~FakeObject() { --LiveCount(); }
  static int& LiveCount() {
    static int live = 0;
    return live;
  }

  template <class F>
  HRESULT Set(cfxAttributeID id, uint32_t type, F&& store) {
    Attribute& a = attributes[id];
    a.type = type;
    store(a);
    if (type == cfxStringType) a.string = a.strings[0].c_str();
    setCalls.push_back(id);
    return S_OK;
  }
  template <class F>
  HRESULT Get(cfxAttributeID id, F&& read) {
    auto found = attributes.find(id);
    if (found == attributes.end()) return static_cast<HRESULT>(0x80040305u);
    if (FAILED(found->second.getResult)) return found->second.getResult;
    read(found->second);
    return S_OK;
  }
  template <class Element, class Item, class Convert>
  HRESULT Array(cfxAttributeID id, uint32_t capacity, Element* buffer, uint32_t* count,
                std::vector<Item> Attribute::*items, Convert convert) {
    return Get(id, [&](Attribute& a) {
      const std::vector<Item>& all = a.*items;
      if (capacity == 0) {
        *count = static_cast<uint32_t>(all.size());
        return;
      }
      uint32_t n = 0;
      for (; n < capacity && n < all.size(); ++n) buffer[n] = convert(all[n]);
      *count = n;
    });
  }
  template <class Element>
  HRESULT Array(cfxAttributeID id, uint32_t capacity, Element* buffer, uint32_t* count,
                std::vector<Element> Attribute::*items) {
    return Array(id, capacity, buffer, count, items, [](const Element& e) { return e; });
  }

  GUID id_;
  int32_t references_ = 1;
};

// The description of one attribute: only its type.
class FakeMetaAttribute final : public IcfxMetaAttribute {
 public:
  explicit FakeMetaAttribute(uint32_t type) : type_(type) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetID(cfxAttributeID*) override { return E_NOTIMPL; }
  HRESULT GetName(wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetType(uint32_t* out) override {
    *out = type_;
    return S_OK;
  }
  HRESULT GetFlags(uint32_t*) override { return E_NOTIMPL; }

 private:
  uint32_t type_;
  uint32_t references_ = 1;
};

inline HRESULT FakeObject::GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) {
  auto found = attributes.find(id);
  if (found == attributes.end()) return static_cast<HRESULT>(0x80040305u);
  *out = new FakeMetaAttribute(found->second.type);
  return S_OK;
}

}  // namespace cfxtest
