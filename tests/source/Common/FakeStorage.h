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
#include "tests/source/Common/UnimplementedStorage.h"
#include "tests/source/Common/FakeObject.h"

namespace cfxtest {

class FakeStorage final : public UnimplementedStorage, public IcfxStorageForDowngrade {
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
