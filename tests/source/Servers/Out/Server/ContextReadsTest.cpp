// Reads through a context on the real configuration: the sent-object set, the
// multi-object reply, the server identity, hidden objects, references and
// queries of every term kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxQuery.h"
#include "source/Utilities/cfxJar.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

// Reads ids through GetObjects; the records in order.
std::vector<Record> Read(CcfxRpcContext& context, uint32_t user, std::vector<cfxID> ids) {
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  // GetObjects takes ids and classes as parallel arrays, so the classes need one entry for each
  // id; all are device classes here, which limits this helper to device ids.
  std::vector<cfxID> classes(ids.size(), kDeviceClass);
  EXPECT_EQ(context.GetObjects(user, static_cast<uint32_t>(ids.size()), ids.data(), classes.data(), &buffer, &size),
            S_OK);
  // The reply is parsed with the number of ids asked for, not found: an id without an object still
  // takes up a record.
  return ReadReply(static_cast<uint32_t>(ids.size()), buffer, size);
}

// Waits for one dispatch of the notifier queue to reach the context.
void Dispatch(int32_t cookie) {
  CcfxRpcContextManager& manager = *CcfxRpcContextManager::Instance();
  // Taken before the notification is queued. Read afterwards, the count might already include this
  // dispatch, and the wait below would see no rise.
  const uint64_t before = manager.NotificationsFor(cookie);
  unsigned char byte = 0;
  // No client in these tests connects as {nobody}, so the reader is not the originator. The single
  // zero byte is mere payload; only the dispatch count matters.
  ASSERT_EQ(manager.NotifyChanges(zk::qal::String(L"{nobody}"), 1, &byte, true), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return manager.NotificationsFor(cookie) > before; }));
}

// Two reads show the sent-object set filling, then a change from a second context and one dispatch
// show a single entry leaving it.
TEST(ContextReads, BodiesGoOnceUntilAChangeAndItsNotificationDropThem) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t cookie = Connect(L"{reader}");
    auto context = ContextOf(cookie);
    const uint32_t user = User(*context);
    IcfxConfiguration* configuration = context->GetConfiguration();
    const cfxID a = MakeDevice(configuration, 1), b = MakeDevice(configuration, 2);
    cfxID missing{};
    missing.Data1 = 0x12345678;

    // The missing id stands between two real ones, so the reply must keep its place for b to come
    // back as the third record.
    std::vector<Record> first = Read(*context, user, {a, missing, b});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FALSE(first[0].idOnly);
    EXPECT_TRUE(SameId(first[0].Id(), a));
    EXPECT_TRUE(first[1].bytes.empty()) << "no object: an empty record";
    EXPECT_TRUE(SameId(first[2].Id(), b));

    std::vector<Record> second = Read(*context, user, {a, b});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_TRUE(second[0].idOnly && second[1].idOnly);
    EXPECT_TRUE(SameId(second[0].Id(), a));

    // GetObject always sends the whole body.
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(context->GetObject(user, a, &buffer, &size), S_OK);
    // A bare ID takes 16 bytes, so a reply longer than 20 holds more than the ID, although a was
    // already sent twice.
    EXPECT_GT(size, 20u);
    std::free(buffer);

    // Another context's change reaches this one at the next dispatch.
    auto other = ContextOf(Connect(L"{writer}"));
    // The change goes in through the other context, so this context's set can lose a only by way
    // of the notifier queue.
    ASSERT_EQ(other->DoModifyObjectChange(a, kDeviceClass, 0, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(context->HasSent(a)) << "not before the dispatch";
    // A failed ASSERT inside Dispatch leaves only Dispatch, not this test; the reads below would
    // then run without the notification.
    Dispatch(cookie);
    // Asking for both ids shows that the dispatch dropped just the changed one: a comes with its
    // body, b still as an ID.
    std::vector<Record> third = Read(*context, user, {a, b});
    ASSERT_EQ(third.size(), 2u);
    EXPECT_FALSE(third[0].idOnly) << "the changed object's body again";
    EXPECT_TRUE(third[1].idOnly);
  });
}

TEST(ContextReads, IdentityHiddenObjectsUsersAndReferencesAnswerAsTheyShould) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto context = ContextOf(Connect(L"{reader}"));
    const uint32_t user = User(*context);
    EXPECT_EQ(User(*context), user) << "the same user ID keeps its cookie";
    // The first user gets cookie 0, so zero is a valid user here and cannot stand for no user; the
    // table below uses 999 for that.
    EXPECT_EQ(user, 0u);
    IcfxConfiguration* configuration = context->GetConfiguration();
    // The bus has to exist before the device, whose setup looks it up by ID to get the pointer for
    // its reference.
    const cfxID bus = MakeObject(configuration, kPciBusClass, [](IcfxObject*) {});
    const cfxID device = MakeObject(configuration, kDeviceClass, [&](IcfxObject* o) {
      IcfxObject* target = nullptr;
      ASSERT_EQ(configuration->GetObject(bus, &target), S_OK);
      o->SetReference(kBus, target);
      // GetObject handed out a counted reference; it is given back once the attribute has been
      // set.
      target->Release();
    });

    struct Case {
      const char* what;
      cfxID id;
      uint32_t user;
      HRESULT result;
      uint32_t size;  // 0: any non-zero size
    };
    const cfxID identityID = {0x81afd9fd, 0xba78, 0x4475, {0x92, 0x7d, 0x40, 0x16, 0x2e, 0x76, 0x0f, 0x4a}};
    const cfxID hidden = {0xdae3131e, 0x5f17, 0x44b6, {0xa3, 0x4d, 0xd9, 0x1e, 0xb3, 0x45, 0x81, 0x7c}};
    cfxID missing{};
    missing.Data1 = 77;
    // User 999 appears twice on purpose: it gets the server identity but not the device, so the
    // identity must be answered without a registered user.
    const Case cases[] = {
        {"the server identity, with no user", identityID, 999, S_OK, 16},
        {"a hidden object", hidden, user, CFX_E_NOOBJECT, 0},
        {"an unregistered user", device, 999, E_FAIL, 0},
        {"a missing object", missing, user, CFX_E_NOOBJECT, 0},
        {"an object", device, user, S_OK, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Both outputs start with values no failing call may leave behind, so the null and zero
      // checks prove that the call cleared them.
      unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
      uint32_t size = 99;
      EXPECT_EQ(context->GetObject(c.user, c.id, &buffer, &size), c.result);
      if (FAILED(c.result)) {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0u);
      } else if (c.size != 0) {
        EXPECT_EQ(size, c.size);
      }
      // Checking the actual size as well keeps the stream from reading 16 bytes out of a reply of
      // another length.
      if (c.size == 16 && size == 16) {
        GUID identity{};
        ASSERT_EQ(cfxGetServerIdentity(&identity), S_OK);
        CcfxInputStream stream(16, buffer);
        GUID read{};
        ASSERT_EQ(stream.ReadGuid(&read), S_OK);
        EXPECT_TRUE(SameId(read, identity));
      }
      if (SUCCEEDED(c.result)) std::free(buffer);
    }

    // The reference read: the bus, by the device's ID and by nothing.
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(context->GetReference(user, 0, device, kBus, &buffer, &size), S_OK);
    // A single reference comes back in the same record layout as a GetObjects reply, so the same
    // parser reads it with a count of one.
    std::vector<Record> target = ReadReply(1, buffer, size);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_TRUE(SameId(target[0].Id(), bus));
    EXPECT_EQ(context->GetReference(user, 0, bus, kBus, &buffer, &size), CFX_E_NOATTRIBUTE)
        << "a bus has no bus attribute";
    // Starts at 9 so that the zero expected below must have been written by the call.
    uint32_t count = 9;
    // The device was made without setting its dependencies, yet this succeeds with a count of
    // zero, unlike the bus above, which lacks the asked-for attribute altogether and gets an
    // error.
    EXPECT_EQ(context->GetReferences(user, 0, device, cfxID{}, kDependencies, &count, &buffer, &size), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(size, 0u) << "an empty reference array: no buffer";
    EXPECT_EQ(context->UnregisterUser(user), S_OK);
    // Removing a user a second time is reported by a success code other than S_OK, so FAILED would
    // not catch it.
    EXPECT_EQ(context->UnregisterUser(user), S_FALSE);
  });
}

// A query stream of the device class with the given terms.
std::vector<unsigned char> QueryStream(int32_t version, std::vector<cfxQueryTerm> terms, GUID klass = kDeviceClass) {
  CcfxOutputStream stream;
  stream.WriteI32(version);
  stream.WriteGuid(klass);
  stream.WriteI32(0);
  stream.WriteI32(0);  // all terms must hold
  // The term count goes ahead of the terms; a test that wants a damaged stream must change the
  // bytes afterwards, as the cut one does.
  stream.WriteU32(static_cast<uint32_t>(terms.size()));
  for (const cfxQueryTerm& term : terms) {
    stream.WriteULong(term.attribute);
    stream.WriteByte(static_cast<int32_t>(term.type));
    // The type byte decides which value follows. A type not listed, such as 5, writes none, so the
    // next term's attribute comes directly after the type byte.
    switch (term.type) {
      case 1: stream.WriteI32(term.operand.i32); break;
      case 2: stream.WriteU32(term.operand.u32); break;
      case 3: stream.WriteF64(term.operand.f64); break;
      case 4: stream.WriteI32(term.caseSensitive); stream.WriteString(term.operand.string); break;
      case 6: stream.WriteGuid(term.operand.guid); break;
      default: break;
    }
  }
  // The bytes are copied out because the stream that owns them ends with this function.
  return std::vector<unsigned char>(stream.Data(), stream.Data() + stream.Size());
}

// Everything else stays zero, so the caller sets just the operand member that matches the type.
cfxQueryTerm Term(uint32_t attribute, uint32_t type) {
  cfxQueryTerm term{};
  term.attribute = attribute;
  term.type = type;
  return term;
}

TEST(ContextReads, QueriesOfEveryTermKindSelectWhatTheyName) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto context = ContextOf(Connect(L"{reader}"));
    const uint32_t user = User(*context);
    IcfxConfiguration* configuration = context->GetConfiguration();
    const GUID identifier = {0xabcdef01, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    for (uint32_t p = 1; p <= 3; ++p)
      MakeObject(configuration, kDeviceClass, [&](IcfxObject* o) {
        // The three devices differ so that each term picks one: product number 2 and presence both
        // select the second, the identifier only the third.
        o->SetU32(kProductNumber, p);
        o->SetI32(kIsPresent, p == 2 ? 1 : 0);
        if (p == 3) o->SetGuid(kIdentifier, identifier);
      });
    cfxQueryTerm product = Term(kProductNumber, 2);
    product.operand.u32 = 2;
    cfxQueryTerm present = Term(kIsPresent, 1);
    present.operand.i32 = 1;
    cfxQueryTerm guid = Term(kIdentifier, 6);
    guid.operand.guid = identifier;
    cfxQueryTerm unknownKind = Term(kProductNumber, 5);
    struct Case {
      const char* what;
      std::vector<unsigned char> query;
      uint32_t count;
    };
    // A count of 3 means the query was not applied, since all three devices come back. The last
    // row asks for product 2 and the third device's identifier together; terms are joined by and,
    // so nothing matches.
    const Case cases[] = {
        {"no query", {}, 3},
        {"version 2 means no query", QueryStream(2, {product}), 3},
        {"a null class means no query", QueryStream(1, {product}, GUID{}), 3},
        {"u32", QueryStream(1, {product}), 1},
        {"i32", QueryStream(1, {present}), 1},
        {"GUID", QueryStream(1, {guid}), 1},
        {"a kind without a value adds nothing, later terms still read", QueryStream(1, {unknownKind, product}), 1},
        {"no match", QueryStream(1, {product, guid}), 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      uint32_t count = 99;
      unsigned char* buffer = nullptr;
      uint32_t size = 0;
      // An empty vector's data() need not be null, so the row without a query passes null
      // explicitly.
      const HRESULT result = context->EnumObjects(user, static_cast<uint32_t>(c.query.size()),
                                                  c.query.empty() ? nullptr : c.query.data(), &count, &buffer, &size);
      // Finding nothing is a success, told apart from a match by S_FALSE.
      EXPECT_EQ(result, c.count == 0 ? S_FALSE : S_OK);
      EXPECT_EQ(count, c.count);
      ReadReply(count, buffer, size);
    }
    // A stream cut inside a term fails and runs nothing.
    std::vector<unsigned char> cut = QueryStream(1, {product});
    // The only term ends in a four-byte u32, so dropping two bytes leaves the header and the
    // term's attribute and type whole but its value half there.
    cut.resize(cut.size() - 2);
    uint32_t count = 0;
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(context->EnumObjects(user, static_cast<uint32_t>(cut.size()), cut.data(), &count, &buffer, &size),
              E_FAIL);
    EXPECT_EQ(buffer, nullptr);
  });
}

TEST(ContextReads, EnumeratorsHandOutIdsOrBatchesOfBigEndianRecordsAndClonesShareThePosition) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t cookie = Connect(L"{reader}");
    auto context = ContextOf(cookie);
    IcfxConfiguration* configuration = context->GetConfiguration();
    for (uint32_t p = 1; p <= 3; ++p) MakeDevice(configuration, p);
    // With no terms, the class alone selects, so the enumerators below run over all three devices.
    const std::vector<unsigned char> devices = QueryStream(1, {});
    void* handle = nullptr;
    // The second flag chooses the form: false gives an enumerator for NextObjects, true one for
    // Next. Each refuses the other's call with E_UNEXPECTED.
    ASSERT_EQ(manager->CreateEnumContext(cookie, true, false, static_cast<uint32_t>(devices.size()), devices.data(),
                                         &handle),
              S_OK);
    std::shared_ptr<CcfxRpcEnum> objects;
    ASSERT_EQ(manager->GetEnumContext(handle, objects), S_OK);
    uint32_t fetched = 0;
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    // One above the limit is refused outright rather than cut down. Neither this call nor the next
    // one moves the position, as the full batch of two after them shows.
    EXPECT_EQ(objects->NextObjects(kCfxMaxNextCount + 1, &fetched, &buffer, &size), E_INVALIDARG);
    cfxID id{};
    EXPECT_EQ(objects->Next(1, &id, &fetched), E_UNEXPECTED) << "the ID form on an object enumerator";
    EXPECT_EQ(objects->NextObjects(2, &fetched, &buffer, &size), S_OK);
    ASSERT_EQ(fetched, 2u);
    uint32_t at = 0, lengths = 0;
    for (uint32_t i = 0; i < 2; ++i) {
      // Makes sure the four length bytes lie inside the buffer before they are read; a length
      // running past the end is caught here on the next turn or by the check after the loop.
      ASSERT_LE(at + 4, size);
      const uint32_t length = Be32(buffer + at);
      lengths += length;
      at += 4 + length;
    }
    EXPECT_EQ(at, size);
    // Two records with a four-byte length each make the 8 bytes beyond the bodies.
    EXPECT_EQ(size, lengths + 8);
    std::free(buffer);

    void* clone = nullptr;
    // Cloned after two of the three devices were handed out, so one is left.
    ASSERT_EQ(manager->CloneEnumContext(handle, &clone), S_OK);
    std::shared_ptr<CcfxRpcEnum> twin;
    ASSERT_EQ(manager->GetEnumContext(clone, twin), S_OK);
    EXPECT_EQ(twin->NextObjects(5, &fetched, &buffer, &size), S_FALSE) << "the clone goes on from the same place";
    EXPECT_EQ(fetched, 1u);
    std::free(buffer);
    // The clone's read used up the third device for the original too: both advance one common
    // position.
    EXPECT_EQ(objects->NextObjects(5, &fetched, &buffer, &size), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(objects->Reset(), S_OK);
    // After the reset all three come again, but five were asked for, and a batch shorter than the
    // request returns S_FALSE.
    EXPECT_EQ(objects->NextObjects(5, &fetched, &buffer, &size), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    std::free(buffer);
    EXPECT_EQ(manager->DestroyEnumContext(clone), S_OK);
    // The handle is gone after the first call, even though twin still holds the enumerator itself.
    EXPECT_EQ(manager->DestroyEnumContext(clone), E_INVALIDARG);

    void* ids = nullptr;
    ASSERT_EQ(manager->CreateEnumContext(cookie, true, true, static_cast<uint32_t>(devices.size()), devices.data(),
                                         &ids),
              S_OK);
    std::shared_ptr<CcfxRpcEnum> idEnum;
    ASSERT_EQ(manager->GetEnumContext(ids, idEnum), S_OK);
    cfxID got[4]{};
    // Room for four with three devices: everything is delivered, and S_FALSE tells that the end
    // was reached.
    EXPECT_EQ(idEnum->Next(4, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(idEnum->NextObjects(1, &fetched, &buffer, &size), E_UNEXPECTED);
    EXPECT_EQ(manager->DestroyEnumContext(handle), S_OK);
    EXPECT_EQ(manager->DestroyEnumContext(ids), S_OK);
  });
}

}  // namespace
}  // namespace svrtest
