// Reads over the service's interface as one table: each answers its owner as
// the service answers in-process, and a read that fails, or one made with
// another connection's cookie, sends back nothing: every output a client
// filled beforehand comes back empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "tests/source/Servers/Out/Server/RpcOwnedClient.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

// What one call sent back: its result, and whether every output came back empty.
struct Answer {
  // Both defaults are the failing ones. The dictionary row expects E_FAIL for its bad input, so a
  // call that never set its answer would match on the result there, and only `empty` staying false
  // would make the check fail.
  HRESULT result = E_FAIL;
  bool empty = false;
  Bytes output;  // the buffer, or the IDs' bytes
};

TEST(RpcInterfaces, ReadsAnswerTheirOwnerAndEmptyEveryOutputOnFailureOrForAnotherConnection) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    // What the owner should read is taken here from an in-process context, before the server
    // starts. The rows below compare the bytes that come over RPC with these.
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    auto local = ContextOf(first);
    IcfxConfiguration* configuration = local->GetConfiguration();
    // The bus is made first because the device's set-up looks it up by ID. It is the device's one
    // dependency, so the reference row expects exactly one ID, 16 bytes.
    const cfxID bus = MakeObject(configuration, kPciBusClass, [](IcfxObject*) {});
    const cfxID device = MakeObject(configuration, kDeviceClass, [&](IcfxObject* o) {
      IcfxObject* target = nullptr;
      // A failure here leaves only this lambda: the device would then have no dependency, and the
      // test would go on to fail at the reference row.
      ASSERT_EQ(configuration->GetObject(bus, &target), S_OK);
      o->SetReferenceArray(kDependencies, 1, &target);
      target->Release();
    });
    const uint32_t localUser = User(*local);
    unsigned char* block = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(local->GetClass(localUser, kDeviceClass, &block, &size), S_OK);
    // The bytes are copied out because the block is the caller's to free.
    const Bytes deviceClass(block, block + size);
    std::free(block);
    cfxDictionaryDependency* dictionaries = nullptr;
    uint32_t dictionaryCount = 0;
    ASSERT_EQ(local->GetDictionaries(&dictionaries, &dictionaryCount), S_OK);
    ASSERT_GT(dictionaryCount, 0u);
    const cfxID dictionary = dictionaries[0].dictionary;
    std::free(dictionaries);
    cfxID* classes = nullptr;
    uint32_t classCount = 0;
    ASSERT_EQ(local->GetDictionaryClasses(dictionary, &classes, &classCount), S_OK);
    ASSERT_GT(classCount, 0u);
    // The count is in IDs, not bytes: 3 classes make 48 bytes. The widening to size_t keeps the
    // product out of 32-bit arithmetic.
    const Bytes dictionaryClasses(reinterpret_cast<uint8_t*>(classes),
                                  reinterpret_cast<uint8_t*>(classes) + 16 * size_t{classCount});
    std::free(classes);

    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    OwnedClient client;
    ASSERT_NO_FATAL_FAILURE(OpenOwnedClient(port, L"{reader}", client));
    // These names are parts of a copy of `client`. The destroy and the frees at the end act on the
    // copy, so the members of `client` itself must not be used after them.
    auto [owner, other, context, user] = client;
    // The owner's cookie paired with the second connection. It reads through `context`, so the
    // context must already have been made.
    NdrClientContext foreign{other, context->value};
    const cfxID unknown{0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

    // Each row's call, with the row's own failing input when `valid` is false;
    // its outputs start filled so that an output the service left alone shows.
    using Call = std::function<Answer(RPC_BINDING_HANDLE, NDR_CCONTEXT, bool valid)>;
    struct Row {
      const char* what;
      Call call;
      HRESULT failing;    // what the failing input answers
      HRESULT foreign;    // what another connection's cookie answers
      Bytes ownerOutput;  // what the owner reads
    };
    const Row rows[] = {
        {"class",
         [&](RPC_BINDING_HANDLE b, NDR_CCONTEXT c, bool valid) {
           Answer a;
           a.output = Bytes(3, 0xEE);
           a.result = CallGetOne(b, cfxrpc::kGetClass, c, user, valid ? kDeviceClass : unknown, a.output);
           a.empty = a.output.empty();
           return a;
         },
         CFX_E_NOTFOUND, CFX_E_NOSERVER, deviceClass},
        {"reference array",
         [&](RPC_BINDING_HANDLE b, NDR_CCONTEXT c, bool valid) {
           Answer a;
           a.output = Bytes(3, 0xEE);
           // Neither 77 nor the three filler bytes can pass for an empty answer, so `empty` is
           // true only if both outputs were reset.
           uint32_t fetched = 77;
           a.result = CallGetReferences(b, cfxrpc::kGetReferences, c, user, valid ? device : unknown, cfxID{},
                                        kDependencies, &fetched, a.output);
           a.empty = a.output.empty() && fetched == 0;
           // `empty` is settled above, before the output is rewritten. A successful reply holds
           // records, which are cut down to their IDs so that it compares with the bus's 16 bytes;
           // a failed reply keeps its bytes as they came.
           if (!a.empty && SUCCEEDED(a.result)) {
             const auto records = RecordsOf(fetched, a.output);
             a.output.clear();
             for (const Record& r : records) {
               const cfxID id = r.Id();
               a.output.insert(a.output.end(), reinterpret_cast<const uint8_t*>(&id),
                               reinterpret_cast<const uint8_t*>(&id) + 16);
             }
           }
           return a;
         },
         CFX_E_NOOBJECT, CFX_E_NOSERVER, Bytes(reinterpret_cast<const uint8_t*>(&bus),
                                               reinterpret_cast<const uint8_t*>(&bus) + 16)},
        {"dictionary classes",
         [&](RPC_BINDING_HANDLE b, NDR_CCONTEXT c, bool valid) {
           Answer a;
           // Two IDs stand in beforehand, so an untouched vector counts as not empty. When it does
           // come back empty, the range copied below is empty too.
           std::vector<cfxID> got(2, unknown);
           a.result = CallGetDictionaryClasses(b, c, user, valid ? dictionary : unknown, got);
           a.empty = got.empty();
           a.output.assign(reinterpret_cast<uint8_t*>(got.data()), reinterpret_cast<uint8_t*>(got.data() + got.size()));
           return a;
         },
         E_FAIL, CFX_E_NOSERVER, dictionaryClasses},
        // The working set is empty for every context, whoever holds it.
        {"working set",
         [&](RPC_BINDING_HANDLE b, NDR_CCONTEXT c, bool) {
           Answer a;
           a.output = Bytes(3, 0xEE);
           uint32_t count = 77;
           a.result = CallGetWorkingSet(b, c, user, &count, a.output);
           a.empty = a.output.empty() && count == 0;
           return a;
         },
         S_OK, S_OK, Bytes{}},
    };
    for (const Row& row : rows) {
      const Answer own = row.call(owner, context, true);
      EXPECT_EQ(own.result, S_OK) << row.what;
      EXPECT_EQ(own.output, row.ownerOutput) << row.what;
      const Answer failing = row.call(owner, context, false);
      EXPECT_EQ(failing.result, row.failing) << row.what;
      EXPECT_TRUE(failing.empty) << row.what << ": a failed read sends nothing";
      // The input is valid this time, so a refusal can come only from the connection that presents
      // the cookie.
      const Answer refused = row.call(other, &foreign, true);
      EXPECT_EQ(refused.result, row.foreign) << row.what;
      EXPECT_TRUE(refused.empty) << row.what << ": another connection's cookie reads nothing";
    }
    // The context is destroyed while its connection is still open, and the server stops last.
    EXPECT_EQ(CallDestroy(owner, &context), S_OK);
    RpcBindingFree(&owner);
    RpcBindingFree(&other);
    StopRpcServer();
  });
}

}  // namespace
}  // namespace svrtest
