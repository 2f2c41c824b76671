#pragma once
// A test storage over a real one that also reads and writes files the way another
// storage would: its import hands out what the test scripts, its export records
// what it is asked to write, and it can refuse its commit interface. Every other
// interface, and every other operation of
// IcfxStorage, is the inner storage's own. It offers no release interface, so a
// configuration going away never closes the inner storage's file. Lives on the
// stack: its count is not used to free it.
#include <functional>
#include <string>
#include <vector>

#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxStorage.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

namespace cfxtest {

class ImportingStorage final : public IcfxStorage, public IcfxStorageImport2 {
 public:
  using Import = std::function<HRESULT(IcfxEnumDictionaryDependency**, IcfxEnumObject**)>;

  explicit ImportingStorage(IcfxStorage* inner) : inner_(inner) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxStorage)) {
      *out = static_cast<IcfxStorage*>(this);
    } else if (cfxIsEqualGuid(iid, IID_IcfxStorageImport2)) {
      *out = static_cast<IcfxStorageImport2*>(this);
    } else if (cfxIsEqualGuid(iid, IID_IcfxStorageRelease) ||
               (!handsOver && cfxIsEqualGuid(iid, IID_IcfxAtomicCommit))) {
      return E_NOINTERFACE;
    } else {
      return inner_->QueryInterface(iid, out);
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }

  // ---- What this storage does itself
  HRESULT ImportFromFile2(const wchar_t* file, IcfxEnumDictionaryDependency** dictionaries,
                          IcfxEnumObject** objects) override {
    imported.emplace_back(file);
    return import ? import(dictionaries, objects) : E_FAIL;
  }
  HRESULT ExportToFile(uint32_t count, cfxID* ids, const wchar_t* file) override {
    exportedFile = file;
    exported.assign(ids, ids + count);
    ++exports;
    return S_OK;
  }

  // ---- The inner storage's
  HRESULT GetURL(wchar_t** url) override { return inner_->GetURL(url); }
  HRESULT SetLocale(cfxLocale locale) override { return inner_->SetLocale(locale); }
  HRESULT GetLocale(cfxLocale* out) override { return inner_->GetLocale(out); }
  HRESULT CreateClassQuery(cfxID c, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override {
    return inner_->CreateClassQuery(c, deep, op, out);
  }
  HRESULT CreateObjectQuery(cfxID c, BOOL deep, cfxQueryOperator op, IcfxQuery** out) override {
    return inner_->CreateObjectQuery(c, deep, op, out);
  }
  HRESULT GetClass(cfxID c, IcfxClass** out) override { return inner_->GetClass(c, out); }
  HRESULT EnumClasses(IcfxQuery* q, IcfxEnumID** out) override { return inner_->EnumClasses(q, out); }
  HRESULT AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* o) override {
    return inner_->AddObserver(mask, target, o);
  }
  HRESULT RemoveObserver(IcfxStorageObserver* o) override { return inner_->RemoveObserver(o); }
  HRESULT Commit(uint32_t flags, IcfxError** out) override { return inner_->Commit(flags, out); }
  HRESULT Revert() override { return inner_->Revert(); }
  HRESULT ImportFromFile(const wchar_t* file) override { return inner_->ImportFromFile(file); }
  HRESULT ReserveSpace(cfxID c, uint32_t n) override { return inner_->ReserveSpace(c, n); }
  HRESULT CreateInstance(cfxID c, BOOL flag, IcfxObject** out) override { return inner_->CreateInstance(c, flag, out); }
  HRESULT CreateInstances(cfxID c, uint32_t n, IcfxObject** out) override {
    return inner_->CreateInstances(c, n, out);
  }
  HRESULT AddObjectAsRemote(IcfxObject* o) override { return inner_->AddObjectAsRemote(o); }
  HRESULT RemoveObject(cfxID id, IcfxError** out) override { return inner_->RemoveObject(id, out); }
  HRESULT RemoveObjects(uint32_t n, cfxID* ids) override { return inner_->RemoveObjects(n, ids); }
  HRESULT GetObject(cfxID id, IcfxObject** out) override { return inner_->GetObject(id, out); }
  HRESULT GetObjects(uint32_t n, cfxID* ids, IcfxObject** out) override { return inner_->GetObjects(n, ids, out); }
  HRESULT GetObjectI32Value(cfxID id, cfxAttributeID a, int32_t* out) override {
    return inner_->GetObjectI32Value(id, a, out);
  }
  HRESULT GetObjectU32Value(cfxID id, cfxAttributeID a, uint32_t* out) override {
    return inner_->GetObjectU32Value(id, a, out);
  }
  HRESULT GetObjectF64Value(cfxID id, cfxAttributeID a, double* out) override {
    return inner_->GetObjectF64Value(id, a, out);
  }
  HRESULT GetObjectStringValue(cfxID id, cfxAttributeID a, wchar_t** out) override {
    return inner_->GetObjectStringValue(id, a, out);
  }
  HRESULT GetObjectGuidValue(cfxID id, cfxAttributeID a, GUID* out) override {
    return inner_->GetObjectGuidValue(id, a, out);
  }
  HRESULT GetObjectReferenceValue(cfxID id, cfxAttributeID a, IcfxObject** out) override {
    return inner_->GetObjectReferenceValue(id, a, out);
  }
  HRESULT EnumObjects(IcfxQuery* q, IcfxEnumID** out) override { return inner_->EnumObjects(q, out); }
  HRESULT AddIndex(cfxID c, cfxAttributeID a) override { return inner_->AddIndex(c, a); }
  HRESULT RemoveIndex(cfxID c, cfxAttributeID a) override { return inner_->RemoveIndex(c, a); }
  HRESULT UpdateIndices() override { return inner_->UpdateIndices(); }

  Import import;          // unset: the import fails with E_FAIL
  bool handsOver = true;  // false: the pending list cannot be taken
  std::vector<std::wstring> imported;
  std::vector<cfxID> exported;
  std::wstring exportedFile;
  int exports = 0;
  int references = 1;

 private:
  IcfxStorage* inner_;
};

}  // namespace cfxtest
