#pragma once
// Remote reads counted where the storage proxy makes them: a call table whose
// read entries count each call and then make the real one, for tests that must
// tell a read answered locally from one that went to the service. A test may
// also have the next calls of one read fail as a transient fault would
// (nothing reaches the service), or have an object-by-class reply turned into
// its ID-only form (an entry with bit 31), as the service sends for an object
// this connection has seen.
//
// Install() puts the table in place; it must run before the program's first
// proxy exists (a static initialiser of the test program) and stays for good.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/cfxRpcProxyCalls.h"

namespace clienttest {

enum class Read : uint32_t { kObject, kClass, kObjectsByClass, kReferences, kReference, kEnumObjects, kKinds };

class CountingCalls {
 public:
  static void Install() {
    static const CcfxRpcProxyCalls table = [] {
      CcfxRpcProxyCalls calls = cfxRealProxyCalls();
      calls.getObject = GetObject;
      calls.getClass = GetClass;
      calls.getObjectsByClass = GetObjectsByClass;
      calls.getReferences = GetReferences;
      calls.getReference = GetReference;
      calls.enumObjects = EnumObjects;
      return calls;
    }();
    cfxSetProxyCallsForTest(&table);
  }

  static uint32_t Count(Read read) { return State().counts[Index(read)].load(); }
  // The next `times` calls of `read` answer `failure` without reaching the service.
  static void FailNext(Read read, uint32_t times, HRESULT failure) {
    State().failure.store(failure);
    State().failing[Index(read)].store(times);
  }
  // The next object-by-class reply that finds its object holds only its ID.
  static void IdOnlyNextByClass() { State().idOnly.store(true); }

 private:
  struct Shared {
    std::atomic<uint32_t> counts[static_cast<uint32_t>(Read::kKinds)] = {};
    std::atomic<uint32_t> failing[static_cast<uint32_t>(Read::kKinds)] = {};
    std::atomic<HRESULT> failure{E_FAIL};
    std::atomic<bool> idOnly{false};
  };
  static Shared& State() {
    static Shared shared;
    return shared;
  }
  static uint32_t Index(Read read) { return static_cast<uint32_t>(read); }
  // Counts the call; true when it is to fail.
  static bool Fails(Read read) {
    Shared& s = State();
    s.counts[Index(read)].fetch_add(1);
    uint32_t left = s.failing[Index(read)].load();
    while (left > 0 && !s.failing[Index(read)].compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  static HRESULT GetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                           uint32_t* size) {
    if (Fails(Read::kObject)) return State().failure.load();
    return cfxRealProxyCalls().getObject(context, identity, id, buffer, size);
  }
  static HRESULT GetClass(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                          uint32_t* size) {
    if (Fails(Read::kClass)) return State().failure.load();
    return cfxRealProxyCalls().getClass(context, identity, id, buffer, size);
  }
  static HRESULT GetObjectsByClass(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* ids,
                                   const cfxID* classes, unsigned char** buffer, uint32_t* size) {
    if (Fails(Read::kObjectsByClass)) return State().failure.load();
    const HRESULT result = cfxRealProxyCalls().getObjectsByClass(context, identity, count, ids, classes, buffer, size);
    if (result != S_OK || count != 1 || *size < 4 || !State().idOnly.exchange(false)) return result;
    auto* idOnly = static_cast<unsigned char*>(cfxAlloc(4 + sizeof(cfxID)));
    if (idOnly == nullptr) return result;
    const unsigned char entry[4] = {0, 0, 0, 0x80};
    std::memcpy(idOnly, entry, 4);
    std::memcpy(idOnly + 4, ids, sizeof(cfxID));
    cfxFree(*buffer);
    *buffer = idOnly;
    *size = 4 + sizeof(cfxID);
    return result;
  }
  static HRESULT GetReferences(NDR_CCONTEXT context, uint32_t identity, int32_t orbID, const cfxID* id,
                               const cfxID* classID, uint32_t aid, uint32_t* count, unsigned char** buffer,
                               uint32_t* size) {
    if (Fails(Read::kReferences)) return State().failure.load();
    return cfxRealProxyCalls().getReferences(context, identity, orbID, id, classID, aid, count, buffer, size);
  }
  static HRESULT GetReference(NDR_CCONTEXT context, uint32_t identity, int32_t orbID, const cfxID* id,
                              const cfxID* classID, uint32_t aid, unsigned char** buffer, uint32_t* size) {
    if (Fails(Read::kReference)) return State().failure.load();
    return cfxRealProxyCalls().getReference(context, identity, orbID, id, classID, aid, buffer, size);
  }
  static HRESULT EnumObjects(NDR_CCONTEXT context, uint32_t identity, uint32_t querySize, const unsigned char* query,
                             uint32_t* count, unsigned char** buffer, uint32_t* size) {
    if (Fails(Read::kEnumObjects)) return State().failure.load();
    return cfxRealProxyCalls().enumObjects(context, identity, querySize, query, count, buffer, size);
  }
};

}  // namespace clienttest
