#pragma once
// Remote reads counted where the storage proxy makes them: a call table whose
// read entries count each call and then make the real one, for tests that must
// tell a read answered locally from one that went to the service.
//
// Install() puts the table in place; it must run before the program's first
// proxy exists (a static initialiser of the test program) and stays for good.
#include <atomic>
#include <cstdint>

#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"

namespace clienttest {

enum class Read : uint32_t { kObject, kClass, kKinds };

class CountingCalls {
 public:
  static void Install() {
    static const CcfxRpcProxyCalls table = [] {
      CcfxRpcProxyCalls calls = cfxRealProxyCalls();
      calls.getObject = GetObject;
      calls.getClass = GetClass;
      return calls;
    }();
    cfxSetProxyCallsForTest(&table);
  }

  static uint32_t Count(Read read) { return Counts()[static_cast<uint32_t>(read)].load(); }

 private:
  static std::atomic<uint32_t>* Counts() {
    static std::atomic<uint32_t> counts[static_cast<uint32_t>(Read::kKinds)] = {};
    return counts;
  }
  static HRESULT GetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                           uint32_t* size) {
    Counts()[static_cast<uint32_t>(Read::kObject)].fetch_add(1);
    return cfxRealProxyCalls().getObject(context, identity, id, buffer, size);
  }
  static HRESULT GetClass(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                          uint32_t* size) {
    Counts()[static_cast<uint32_t>(Read::kClass)].fetch_add(1);
    return cfxRealProxyCalls().getClass(context, identity, id, buffer, size);
  }
};

}  // namespace clienttest
