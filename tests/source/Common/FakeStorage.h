#pragma once
// A test storage: finds FakeObjects by ID through IcfxStorage::GetObject and
// IcfxStorageForDowngrade::GetObjectNoTemporaryChecking, the way the in-process
// storage answers them: the nil ID and unknown IDs give CFX_E_NOOBJECT; a
// temporary object is found only by the second; `failures` makes a lookup of
// an ID answer that result. Lives on the stack: its count is not used to free
// it. Operations the tests do not use answer E_NOTIMPL.
#include <map>
#include <set>

#include "source/Common/CcfxBindingClasses.h"
#include "source/Common/IcfxStorage.h"
#include "tests/source/Common/FakeObject.h"

namespace cfxtest {

class FakeStorage final : public IcfxStorage, public IcfxStorageForDowngrade {
 public:
  std::map<GUID, FakeObject*, cfxGuidLess> objects;  // not owned
  std::set<GUID, cfxGuidLess> temporary;             // found only without temporary checking
  std::map<GUID, HRESULT, cfxGuidLess> failures;
  int lookups = 0;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (zk::qal::GuidEquals(iid, IID_IUnknown) || zk::qal::GuidEquals(iid, IID_IcfxStorage))
      *out = static_cast<IcfxStorage*>(this);
    else if (zk::qal::GuidEquals(iid, IID_IcfxStorageForDowngrade))
      *out = static_cast<IcfxStorageForDowngrade*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override { return --references_; }
  int32_t references() const { return references_; }

  HRESULT GetObject(cfxID id, IcfxObject** out) override { return Find(id, out, false); }
  HRESULT GetObjectNoTemporaryChecking(cfxID id, IcfxObject** out) override { return Find(id, out, true); }

  HRESULT GetURL(wchar_t**) override { return E_NOTIMPL; }
  HRESULT SetLocale(cfxLocale) override { return E_NOTIMPL; }
  HRESULT GetLocale(cfxLocale*) override { return E_NOTIMPL; }
  HRESULT CreateClassQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**) override { return E_NOTIMPL; }
  HRESULT CreateObjectQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**) override { return E_NOTIMPL; }
  HRESULT GetClass(cfxID, IcfxClass**) override { return E_NOTIMPL; }
  HRESULT EnumClasses(IcfxQuery*, IcfxEnumID**) override { return E_NOTIMPL; }
  HRESULT AddObserver(uint32_t, cfxID, IcfxStorageObserver*) override { return E_NOTIMPL; }
  HRESULT RemoveObserver(IcfxStorageObserver*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t, IcfxError**) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT ExportToFile(uint32_t, cfxID*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT ImportFromFile(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT ReserveSpace(cfxID, uint32_t) override { return E_NOTIMPL; }
  HRESULT CreateInstance(cfxID, BOOL, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT CreateInstances(cfxID, uint32_t, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT AddObjectAsRemote(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT RemoveObject(cfxID, IcfxError**) override { return E_NOTIMPL; }
  HRESULT RemoveObjects(uint32_t, cfxID*) override { return E_NOTIMPL; }
  HRESULT GetObjects(uint32_t, cfxID*, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT GetObjectI32Value(cfxID, cfxAttributeID, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetObjectU32Value(cfxID, cfxAttributeID, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetObjectF64Value(cfxID, cfxAttributeID, double*) override { return E_NOTIMPL; }
  HRESULT GetObjectStringValue(cfxID, cfxAttributeID, wchar_t**) override { return E_NOTIMPL; }
  HRESULT GetObjectGuidValue(cfxID, cfxAttributeID, GUID*) override { return E_NOTIMPL; }
  HRESULT GetObjectReferenceValue(cfxID, cfxAttributeID, IcfxObject**) override { return E_NOTIMPL; }
  HRESULT EnumObjects(IcfxQuery*, IcfxEnumID**) override { return E_NOTIMPL; }
  HRESULT AddIndex(cfxID, cfxAttributeID) override { return E_NOTIMPL; }
  HRESULT RemoveIndex(cfxID, cfxAttributeID) override { return E_NOTIMPL; }
  HRESULT UpdateIndices() override { return E_NOTIMPL; }

 private:
  HRESULT Find(const cfxID& id, IcfxObject** out, bool withTemporary) {
    ++lookups;
    *out = nullptr;
    if (auto failure = failures.find(id); failure != failures.end()) return failure->second;
    auto found = objects.find(id);
    if (zk::qal::GuidEquals(id, GUID{}) || found == objects.end()) return CFX_E_NOOBJECT;
    if (temporary.count(id) != 0 && !withTemporary) return CFX_E_NOOBJECT;
    found->second->AddRef();
    *out = found->second;
    return S_OK;
  }

  int32_t references_ = 0;
};

}  // namespace cfxtest
