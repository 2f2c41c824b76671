#pragma once
// A stand-in client configuration for the enumerator and ghost tests: objects
// with one i32 value (their local value), a real pending change list, a
// service's enumeration that sends each object as its ID record, and class
// proxies made from hand-written class buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"
#include "source/Servers/Out/Client/configuration/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/configuration/IcfxClientObjectHost.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEnum.h"
#include "source/Servers/Out/Client/configuration/cfxClientBatch.h"
#include "tests/source/Common/InterfaceStubs.h"
#include "tests/source/Servers/Out/Client/configuration/StandInClasses.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace cfxtest {

inline constexpr cfxAttributeID kValueAttribute = 7;

inline cfxID NumberedID(uint32_t n) {
  cfxID id = kCfxNilID;
  id.Data1 = n;
  id.Data4[7] = 0x5a;
  return id;
}

struct IDOrder {
  bool operator()(const cfxID& a, const cfxID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// An object proxy as the enumerator sees one: its ID and its local value. The
// test owns it; the count only tells who still holds it.
class Item final : public ObjectStub {
 public:
  Item(uint32_t number, int32_t value) : id(NumberedID(number)), value(value) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (std::memcmp(&iid, &IID_IUnknown, sizeof iid) != 0 && std::memcmp(&iid, &IID_IcfxObject, sizeof iid) != 0) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IcfxObject*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override { return --count; }
  HRESULT GetID(cfxID* out) override {
    *out = id;
    return S_OK;
  }
  // The change list asks; these objects have no class proxy.
  HRESULT GetClass(IcfxClass** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT IsType(uint32_t, cfxID*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetI32(cfxAttributeID attribute, int32_t* out) override {
    if (attribute != kValueAttribute) return CFX_E_NOATTRIBUTE;
    *out = value;
    return S_OK;
  }

  const cfxID id;
  int32_t value;
  std::atomic<int32_t> count{0};
};

// The service's side of one object enumeration: the IDs it answers, in order,
// each record of a batch holding only the object's ID (a shorthand of this
// fake world: its configuration knows every object already).
class Remote final : public IcfxRemoteEnum {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override { return --count; }

  HRESULT Next(uint32_t wanted, cfxID* out, uint32_t* fetched) override {
    ++nextCalls;
    const size_t n = std::min<size_t>(wanted, ids.size() - position);
    std::copy_n(ids.begin() + position, n, out);
    position += n;
    *fetched = static_cast<uint32_t>(n);
    return n < wanted ? S_FALSE : S_OK;
  }
  HRESULT NextObject(uint32_t wanted, uint32_t* fetched, unsigned char** buffer, uint32_t* size) override {
    ++batches;
    *buffer = nullptr;
    *size = 0;
    *fetched = 0;
    if (batches == failOnBatch) return failure;
    const size_t n = std::min<size_t>(wanted, ids.size() - position);
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t length = sizeof(cfxID) + (breakLength && i + 1 == n ? 1 : 0);
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(length >> shift));
      const auto* raw = reinterpret_cast<const unsigned char*>(&ids[position + i]);
      bytes.insert(bytes.end(), raw, raw + sizeof(cfxID));
    }
    position += n;
    if (!bytes.empty()) {
      *buffer = static_cast<unsigned char*>(cfxAlloc(static_cast<int32_t>(bytes.size())));
      std::memcpy(*buffer, bytes.data(), bytes.size());
      *size = static_cast<uint32_t>(bytes.size());
    }
    *fetched = static_cast<uint32_t>(n) + (overclaim && n != 0 ? 1 : 0);
    return n < wanted ? S_FALSE : S_OK;
  }
  HRESULT Skip(uint32_t n) override {
    ++skipCalls;
    position = std::min<size_t>(position + n, ids.size());
    return position < ids.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    ++resets;
    position = 0;
    return S_OK;
  }

  std::vector<cfxID> ids;
  size_t position = 0;
  int batches = 0, nextCalls = 0, skipCalls = 0, resets = 0;
  // The batch (counted from 1) that fails with `failure`; 0: none.
  int failOnBatch = 0;
  HRESULT failure = CFX_E_NOSERVER;
  bool breakLength = false;  // the last record's length runs one byte past the batch
  bool overclaim = false;    // the count beside the batch is one more than it holds
  std::atomic<int32_t> count{1};
};

// The stand-in configuration. Holds a real pending change list; judges the
// service's objects against it as the client configuration does.
class Host final : public IcfxClientObjectHost {
 public:
  Host() : list(new CcfxChangeList(1, cfxID{}, nullptr)) { list->AddRef(); }
  ~Host() {
    ReleaseStandInClasses(classes);
    list->Release();
  }

  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override { return --count; }

  bool IsConnectedForProxy() override { return connected; }
  zk::qal::osdep::RecursiveMutex& ProxyLock() override { return lock; }
  HRESULT ReloadClass(CcfxClientClass* proxy) override {
    return StandInReloadClass(classBuffers, proxy);
  }
  HRESULT GetClassProxy(const cfxID& id, CcfxClientClass** out) override {
    if (!connected) return CFX_E_DISCONNECTED;
    return StandInClassProxy(this, classBuffers, classes, id, out);
  }

  HRESULT InternalGetObject(const cfxID&, CcfxClientObject**) override { return E_NOTIMPL; }
  HRESULT ReloadObject(CcfxClientObject*) override { return E_NOTIMPL; }
  HRESULT InternalGetReference(int32_t, const cfxID&, const cfxID&, cfxAttributeID, CcfxClientObject**,
                               cfxID*) override {
    return E_NOTIMPL;
  }
  HRESULT InternalGetReferences(int32_t, const cfxID&, const cfxID&, cfxAttributeID, uint32_t*,
                                cfxReference**) override {
    return E_NOTIMPL;
  }
  IcfxChangeList* PendingChanges() override { return list; }
  uint64_t WalkMark() override { return ++marks; }
  void KeepWalk(uint64_t mark, CcfxClientQuery*, const std::vector<cfxID>& ids) override {
    kept.push_back({mark, ids});
  }

  // ID records only: each is the object this configuration holds under it.
  HRESULT LoadObjectsFromBuffer(uint32_t n, IcfxObject** out, uint32_t size, const unsigned char* buffer,
                                bool idsOnly, uint64_t) override {
    EXPECT_FALSE(idsOnly);
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    CcfxClientBatch batch(buffer, size);
    if (FAILED(batch.CheckFraming(n))) return CFX_E_INVALIDOBJECT;
    cfxBatchRecord record;
    for (uint32_t i = 0; i < n && batch.Next(&record) == S_OK; ++i) {
      cfxID id = kCfxNilID;
      if (record.size == sizeof id) std::memcpy(&id, record.data, sizeof id);
      const auto found = objects.find(id);
      out[i] = found != objects.end() ? found->second : nullptr;
      if (out[i] != nullptr) out[i]->AddRef();
    }
    return S_OK;
  }
  int32_t IsExcludedByPendingChanges(CcfxClientQuery* query, IcfxObject* object) override {
    // How deep the enumerator's stack reaches while it filters.
    const char here = 0;
    deepest = std::min(deepest, reinterpret_cast<uintptr_t>(&here));
    shallowest = std::max(shallowest, reinterpret_cast<uintptr_t>(&here));
    if (list->HasChanges() != S_OK) return 0;
    if (list->IsObjectRemoved(object) == S_OK) return 1;
    if (list->IsObjectChanged(object) != S_OK) return 0;
    return query != nullptr && query->Matches(object) != 0 ? 1 : 0;
  }

  // An object this configuration can hand out, known by its ID.
  Item* Make(uint32_t number, int32_t value) {
    items.push_back(std::make_unique<Item>(number, value));
    objects[items.back()->id] = items.back().get();
    return items.back().get();
  }
  void Modify(Item* item, int32_t value) {
    cfxValue before{}, after{};
    before.type = after.type = cfxI32Type;
    before.payload.i32 = item->value;
    after.payload.i32 = value;
    item->value = value;
    ASSERT_TRUE(SUCCEEDED(list->AppendModifyObject(item, kValueAttribute, &before, &after, 0)));
  }
  // Nothing is held of any object but by the pending list.
  void ExpectOnlyTheListHolds() {
    list->Clear();
    for (const auto& item : items) EXPECT_EQ(item->count.load(), 0) << "object " << item->id.Data1;
  }

  std::atomic<int32_t> count{1};
  bool connected = true;
  zk::qal::osdep::RecursiveMutex lock;
  CcfxChangeList* list;
  std::vector<std::unique_ptr<Item>> items;
  std::map<cfxID, Item*, IDOrder> objects;
  // The walks the enumerator had kept, with their marks.
  uint64_t marks = 0;
  std::vector<std::pair<uint64_t, std::vector<cfxID>>> kept;
  std::map<cfxID, std::vector<uint8_t>, IDOrder> classBuffers;
  std::map<cfxID, CcfxClientClass*, IDOrder> classes;
  uintptr_t deepest = UINTPTR_MAX, shallowest = 0;
};

// A query of every object whose value is `value` (the nil class), with the
// caller's reference.
inline CcfxClientQuery* ValueQuery(Host& host, int32_t value) {
  CcfxClientQuery* query = nullptr;
  EXPECT_EQ(CcfxClientQuery::Create(&host, kCfxNilID, 1, static_cast<cfxQueryOperator>(0), "test", &query), S_OK);
  EXPECT_EQ(query->AddI32Term(kValueAttribute, value), S_OK);
  query->PrepareTerms();
  return query;
}

}  // namespace cfxtest
