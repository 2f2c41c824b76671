#pragma once
// A stand-in configuration for object and class proxies: it serves
// hand-written object and class buffers by ID, keeps the proxies it made as
// the configuration's cache does (one reference each), resolves the
// references the buffers send unresolved from its own tables, and records
// changes in a list that can be made to fail. Counts what the proxies ask.
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"
#include "tests/source/Servers/Out/Client/configuration/StandInClasses.h"

namespace cfxtest {

// Sets every byte of the ID to the fill, so 0x22 gives an ID made wholly of 0x22 bytes and
// different fills never collide.
inline cfxID Filled(uint8_t fill) {
  cfxID id;
  std::memset(&id, fill, sizeof id);
  return id;
}

// Reads the first byte only, so it undoes Filled but tells nothing useful about an ID whose bytes
// differ.
inline uint8_t FillOf(const cfxID& id) { return reinterpret_cast<const uint8_t*>(&id)[0]; }

// Orders IDs by their raw bytes, which gives the maps below a consistent key order without needing
// a comparison operator on cfxID.
struct IDLess {
  bool operator()(const cfxID& a, const cfxID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Keeps each modification; fails every append while `failure` is set.
class RecordingChanges : public IcfxChangeList {
 public:
  struct Record {
    cfxAttributeID id;
    CcfxValue before, after;
  };
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is constant because the list is a plain member of ObjectHost and lives exactly as
  // long as the host does; releasing it destroys nothing.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // The object and the flag are ignored, so a record tells which attribute changed but not on
  // which object. Both value pointers are dereferenced and must not be null.
  HRESULT AppendModifyObject(IcfxObject*, cfxAttributeID id, const cfxValue* before, const cfxValue* after,
                             BOOL) override {
    // Checked before the append, so a failed call leaves no record behind.
    if (FAILED(failure)) return failure;
    records.push_back({id, CcfxValue(*before), CcfxValue(*after)});
    return S_OK;
  }
  // From here on the interface is only filled in: a caller that reaches one of these methods gets
  // a failure code, and output arguments are left untouched.
  HRESULT GetInfo(cfxChangeSource*) override { return E_NOTIMPL; }
  HRESULT SetInfo(cfxChangeSource) override { return E_NOTIMPL; }
  HRESULT HasChanges() override { return E_NOTIMPL; }
  HRESULT AppendAddObject(IcfxObject*, BOOL) override { return E_NOTIMPL; }
  HRESULT AppendAddChildObject(IcfxObject*, IcfxObject*, uint32_t, const cfxChildPathEntry*) override {
    return E_NOTIMPL;
  }
  HRESULT AppendRemoveObject(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT AppendRemoveObjectID(cfxID, cfxID) override { return E_NOTIMPL; }
  HRESULT AppendChanges(IcfxChangeList*) override { return E_NOTIMPL; }
  HRESULT RemoveOverriddenChanges(IcfxChangeList*) override { return E_NOTIMPL; }
  HRESULT ApplyChanges(IcfxChangeTarget*) override { return E_NOTIMPL; }
  HRESULT UndoChanges(IcfxChangeTarget*) override { return E_NOTIMPL; }
  HRESULT CascadeChanges(IcfxChangeCascader*, IcfxChangeList**) override { return E_NOTIMPL; }
  HRESULT SendNotifications(IcfxChangeNotify*) override { return E_NOTIMPL; }
  HRESULT DeliverChanges(IcfxChangeListObserver*) override { return E_NOTIMPL; }
  HRESULT Clear() override { return E_NOTIMPL; }
  HRESULT IsObjectRemoved(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT IsObjectChanged(IcfxObject*) override { return E_NOTIMPL; }
  HRESULT EnumDirtyObjects(IcfxEnumObject**) override { return E_NOTIMPL; }
  HRESULT EnableRecording(BOOL) override { return E_NOTIMPL; }
  HRESULT Lock(BOOL) override { return E_NOTIMPL; }
  HRESULT Save(IcfxOutputStream*) override { return E_NOTIMPL; }
  HRESULT Load(IcfxInputStream*) override { return E_NOTIMPL; }
  HRESULT GetCookie(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetCookie(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetGroupName(wchar_t**) override { return E_NOTIMPL; }
  HRESULT SetGroupName(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT CompactComposites() override { return E_NOTIMPL; }
  HRESULT MergeChanges(IcfxChangeList*) override { return E_NOTIMPL; }
  HRESULT DiscardModifyObject(IcfxObject*) override { return E_NOTIMPL; }

  HRESULT failure = S_OK;
  std::vector<Record> records;
};

class ObjectHost : public IcfxClientObjectHost {
 public:
  using Bytes = std::vector<uint8_t>;

  // Gives back the one reference the map holds on each object proxy, then lets the helper release
  // the classes. The body runs before any member is destroyed, so the lock and tables still exist
  // if a proxy calls back while it goes away.
  ~ObjectHost() {
    for (auto& [id, proxy] : objects) static_cast<IcfxObject2*>(proxy)->Release();
    ReleaseStandInClasses(classes);
  }

  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++count; }
  // Reaching zero deletes nothing; whoever created the host owns it, and the count is there to be
  // inspected.
  uint32_t Release() override { return --count; }
  bool IsConnectedForProxy() override { return connected.load(); }
  zk::qal::osdep::RecursiveMutex& ProxyLock() override { return lock; }

  HRESULT ReloadClass(CcfxClientClass* proxy) override {
    return StandInReloadClass(classBuffers, proxy);
  }

  HRESULT GetClassProxy(const cfxID& id, CcfxClientClass** out) override {
    return StandInClassProxy(this, classBuffers, classes, id, out);
  }

  // Returns a proxy with a reference the caller must release. A first request adds two references,
  // one for the map and one for the caller; a repeat request adds only the caller's.
  HRESULT InternalGetObject(const cfxID& id, CcfxClientObject** out) override {
    zk::qal::osdep::RecursiveMutexLock held(lock);
    *out = nullptr;
    auto cached = objects.find(id);
    if (cached == objects.end()) {
      // Counts misses in the map, including those for IDs that have no buffer, so a repeat request
      // for a kept proxy leaves it unchanged.
      ++objectFetches;
      const auto found = objectBuffers.find(id);
      if (found == objectBuffers.end()) return CFX_E_NOOBJECT;
      CZKComObject<CcfxClientObject>* made = nullptr;
      if (FAILED(CZKComObject<CcfxClientObject>::CreateInstance(&made))) return E_OUTOFMEMORY;
      made->Initialize(this, id);
      // This is the map's reference, taken before loading so that the failure path has exactly one
      // to give back.
      static_cast<IcfxObject2*>(made)->AddRef();
      CcfxInputStream stream(uint32_t(found->second.size()), found->second.data());
      const HRESULT loaded = made->Load(&stream);
      if (FAILED(loaded)) {
        // The proxy was not yet in the map, so a later request for the same ID starts afresh with
        // a new one.
        static_cast<IcfxObject2*>(made)->Release();
        return loaded;
      }
      cached = objects.emplace(id, made).first;
    }
    static_cast<IcfxObject2*>(cached->second)->AddRef();
    *out = cached->second;
    return S_OK;
  }

  // Loads the current buffer into the existing proxy, so pointers to it stay valid and a test can
  // change what it sees by replacing the buffer first. The attempt is counted even when the buffer
  // has been removed.
  HRESULT ReloadObject(CcfxClientObject* proxy) override {
    ++reloads;
    const auto found = objectBuffers.find(proxy->CachedID());
    if (found == objectBuffers.end()) return CFX_E_NOOBJECT;
    CcfxInputStream stream(uint32_t(found->second.size()), found->second.data());
    return proxy->Load(&stream);
  }

  // Resolves by attribute alone, ignoring the number and both IDs. With referenceTargets[5] =
  // 0x22, attribute 5 yields the proxy for Filled(0x22), with a reference for the caller, and that
  // ID. On failure the ID stays nil.
  HRESULT InternalGetReference(int32_t, const cfxID&, const cfxID&, cfxAttributeID attribute,
                               CcfxClientObject** out, cfxID* id) override {
    ++referenceFetches;
    *out = nullptr;
    *id = kCfxNilID;
    if (FAILED(referenceFailure)) return referenceFailure;
    const auto target = referenceTargets.find(attribute);
    if (target == referenceTargets.end()) return CFX_E_NOOBJECT;
    const HRESULT got = InternalGetObject(Filled(target->second), out);
    if (SUCCEEDED(got)) *id = Filled(target->second);
    return got;
  }

  // The parameter count hides the host's reference count here. For targets 0x21, 0x22 and 0x23
  // with no buffer for 0x22, the result is two records, 0x21 and 0x23, and CFX_S_NOOBJECT, which
  // reports the gap without failing the call.
  HRESULT InternalGetReferences(int32_t, const cfxID&, const cfxID&, cfxAttributeID attribute, uint32_t* count,
                                cfxReference** records) override {
    ++referenceFetches;
    *count = 0;
    *records = nullptr;
    const std::vector<uint8_t>& targets = arrayTargets[attribute];
    // One spare element keeps the request above zero bytes when there are no targets. The block
    // passes to the caller, who must free it with the counterpart of cfxAlloc.
    auto* block = static_cast<cfxReference*>(cfxAlloc(int32_t(sizeof(cfxReference) * (targets.size() + 1))));
    HRESULT result = S_OK;
    for (uint8_t fill : targets) {
      if (objectBuffers.count(Filled(fill)) == 0) {
        result = CFX_S_NOOBJECT;
        continue;
      }
      // The block is raw memory, so each record is cleared before its ID is set.
      block[*count] = cfxReference{};
      block[(*count)++].id = Filled(fill);
    }
    *records = block;
    return result;
  }

  // Points at a member without adding a reference, so it is valid only while the host lives.
  IcfxChangeList* PendingChanges() override { return &changes; }
  HRESULT LoadObjectsFromBuffer(uint32_t, IcfxObject**, uint32_t, const unsigned char*, bool, uint64_t) override {
    return E_NOTIMPL;
  }
  int32_t IsExcludedByPendingChanges(CcfxClientQuery*, IcfxObject*) override { return 0; }

  // The proxy of that object, held by the caller.
  IcfxObject2* Get(uint8_t fill) {
    // Gives null on any failure; otherwise the caller must release the result.
    CcfxClientObject* proxy = nullptr;
    if (FAILED(InternalGetObject(Filled(fill), &proxy))) return nullptr;
    return proxy;
  }

  std::atomic<uint32_t> count{1};
  std::atomic<bool> connected{true};
  // Recursive because InternalGetObject takes it itself and may be entered by a thread that
  // already holds it through ProxyLock.
  zk::qal::osdep::RecursiveMutex lock;
  int reloads = 0;  // under lock, as the rest
  int objectFetches = 0;
  int referenceFetches = 0;
  HRESULT referenceFailure = S_OK;
  // Maps an attribute to the fill byte of its target, which also needs an entry in objectBuffers
  // to resolve.
  std::map<cfxAttributeID, uint8_t> referenceTargets;
  std::map<cfxAttributeID, std::vector<uint8_t>> arrayTargets;
  std::map<cfxID, Bytes, IDLess> classBuffers;
  std::map<cfxID, Bytes, IDLess> objectBuffers;
  std::map<cfxID, CcfxClientClass*, IDLess> classes;
  std::map<cfxID, CcfxClientObject*, IDLess> objects;
  RecordingChanges changes;
};

// An object buffer: the head, then entries as ClassBytes writes them.
inline ClassBytes ObjectHead(uint8_t idFill, uint8_t classFill, int32_t number, uint32_t count) {
  ClassBytes bytes;
  bytes.U32(1).Guid(idFill).Guid(classFill).I32(number).U32(count);
  return bytes;
}

// A reference array value of resolved targets.
inline ClassBytes& ReferenceArray(ClassBytes& bytes, uint32_t id, const std::vector<uint8_t>& fills) {
  bytes.U32(id).Byte(12).U32(uint32_t(fills.size()));
  for (uint8_t fill : fills) bytes.Guid(fill).U32(0).U32(0).U32(0).U32(0).U32(0);
  return bytes;
}

}  // namespace cfxtest
