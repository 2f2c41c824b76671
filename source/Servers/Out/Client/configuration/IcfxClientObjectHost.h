#pragma once
// What the object proxies, their blobs, the object enumerator and the ghost
// object ask of the configuration they belong to, on top of what a class proxy
// asks (IcfxClientClassHost): object reads through the configuration's cache,
// reloads, the references the service sends unresolved, the pending change
// list, and the merge of that list into the service's answers. The client
// configuration answers it.
//
// Every call is made with ProxyLock() held, or takes it. Each answers
// CFX_E_DISCONNECTED first when the configuration is not connected, and marks
// the configuration disconnected when the service is found gone
// (CFX_E_NOSERVER, which is returned).
//
// Internal to the client library: never handed out, never queried for.
#include <cstdint>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/cfxTypes.h"
#include "source/Common/cfxValue.h"
#include "source/Servers/Out/Client/configuration/IcfxClientClassHost.h"

class CcfxClientObject;
class IcfxCachedObject;
class CcfxClientQuery;

class IcfxClientObjectHost : public IcfxClientClassHost {
 public:
  // The proxy of that object, with a reference for the caller: from the
  // cache, else from the service (then cached). CFX_E_NOOBJECT for the nil
  // ID and for an ID the service said it does not have (remembered, so the
  // next read of it asks nobody); any other failure is not remembered.
  virtual HRESULT InternalGetObject(const cfxID& id, CcfxClientObject** out) = 0;
  // Fetches the object buffer of the proxy's ID and has the proxy Load it;
  // the load's result, or the fetch's failure.
  virtual HRESULT ReloadObject(CcfxClientObject* proxy) = 0;
  // After a stale proxy's reload: the caller's uncommitted edits of the
  // object go back on top of the body read (news marks such a proxy stale
  // too). Not while the pending list is being put back after a reconnection,
  // which takes the body's values as its old ones.
  virtual void PutBackPendingEdits(CcfxClientObject* /*proxy*/) {}
  // The target of a reference the service sent unresolved: `objectNumber` is
  // the database object number the object buffer carried. S_OK with the
  // target (a reference for the caller) and its ID; the service's failure
  // (CFX_E_NOOBJECT for an empty reference) otherwise, *out null, *id nil.
  virtual HRESULT InternalGetReference(int32_t objectNumber, const cfxID& objectID, const cfxID& classFilter,
                                       cfxAttributeID attribute, CcfxClientObject** out, cfxID* id) = 0;
  // The targets of a reference array the service sent unresolved: *records a
  // cfxAlloc block of *count records (IDs only, the rest zero; the caller
  // frees it), packed over the targets that still exist. S_OK when all
  // resolved (or there were none), CFX_S_NOOBJECT when some did, the last
  // failure when none did.
  virtual HRESULT InternalGetReferences(int32_t objectNumber, const cfxID& objectID, const cfxID& classFilter,
                                        cfxAttributeID attribute, uint32_t* count, cfxReference** records) = 0;
  // The configuration's pending change list, no reference added; lives as
  // long as the configuration.
  virtual IcfxChangeList* PendingChanges() = 0;
  // A release under ProxyLock left `proxy` with one reference (the cache's,
  // when it is cached). Never throws.
  virtual void HeldOnlyByCache(IcfxCachedObject* /*proxy*/) noexcept {}
  // A whole walk of a storage enumeration of `query`: the mark taken before it
  // starts, and the IDs of every object the service sent, in its order, kept
  // as the query's answer when nothing changed since (a later walk of an
  // unchanged store then answers from the proxies held).
  virtual uint64_t WalkMark() { return 0; }
  virtual void KeepWalk(uint64_t /*mark*/, CcfxClientQuery* /*query*/, const std::vector<cfxID>& /*ids*/) {}
  // Proxies for `count` objects of one reply into out[0..count): an ID list
  // (`idsOnly`: 16-byte IDs, each read through the cache) or an enumeration
  // batch (each record a big-endian u32 length and that many bytes of object
  // buffer). An object this client removed and has not committed leaves its
  // entry null and the rest is delivered; any other failure of a batch record
  // lets go of what was made and is returned. A proxy the caller's pending
  // changes modify keeps its local values. `asked`: NewsHeard taken before
  // the batch was asked for.
  virtual HRESULT LoadObjectsFromBuffer(uint32_t count, IcfxObject** out, uint32_t size,
                                        const unsigned char* buffer, bool idsOnly, uint64_t asked) = 0;
  // The storage's count of the change lists its pump has taken
  // (IcfxRemoteStorage::NewsHeard), taken before a body is asked for.
  virtual uint64_t NewsHeard() { return 0; }
  // 1 when the service's answer for this object is to be dropped from an
  // enumeration of `query` (null: every object) because of the pending
  // changes: the object is removed there, or changed there so that the query
  // no longer matches its local values. Otherwise 0.
  virtual int32_t IsExcludedByPendingChanges(CcfxClientQuery* query, IcfxObject* object) = 0;
  // A copy of `source` as a new object of this client, recorded as added to
  // the pending list (`addFlag` goes with the add); deep: with the objects it
  // references, each copied once, the copies referencing each other. The
  // copy with a reference for the caller. A host that makes no objects (a
  // test's stand-in) answers E_NOTIMPL.
  virtual HRESULT CloneObject(CcfxClientObject& /*source*/, BOOL /*deep*/, BOOL /*addFlag*/,
                              CcfxClientObject** out) {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

 protected:
  ~IcfxClientObjectHost() = default;
};
