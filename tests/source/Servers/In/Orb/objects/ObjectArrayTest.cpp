// Stored objects: typed arrays and blobs, class fallback, refused changes.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/objects/CcfxOrbBlob.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

// Turns hex text into bytes, skipping spaces between them. Digits must come in pairs, because the
// loop moves on two characters at a time and a lone last digit would carry it past the terminator.
std::vector<unsigned char> Hex(const char* text) {
  std::vector<unsigned char> bytes;
  for (const char* at = text; *at != '\0';) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    bytes.push_back(static_cast<unsigned char>(std::stoul(std::string(at, 2), nullptr, 16)));
    at += 2;
  }
  return bytes;
}

// Reads the record directly, without going through a stored object, so a test can check what was
// really written. An absent blob and an empty one both give an empty vector. The bytes are copied
// out and so stay comparable after later writes.
std::vector<unsigned char> StoredBytes(COrbPersistBase* record, uint32_t tag) {
  EOrbBlob* blob = nullptr;
  EXPECT_TRUE(record->getValue(tag, kOrbBlobType, &blob));
  if (blob == nullptr || blob->getLength() <= 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(blob->getBlob());
  return std::vector<unsigned char>(bytes, bytes + blob->getLength());
}

// Writes straight to the record, past the stored object. For the blob type, setValue takes the
// address of a blob pointer, and the local blob dies on return, so the record must hold its own
// copy. The function returns void because a fatal assertion needs that; a failure ends only this
// helper, not the calling test.
void Store(COrbPersistBase* record, uint32_t tag, const std::vector<unsigned char>& bytes) {
  EOrbBlob blob;
  blob.createBlob(bytes.data(), int32_t(bytes.size()));
  const EOrbBlob* slot = &blob;
  ASSERT_TRUE(record->setValue(tag, kOrbBlobType, &slot));
}

struct ArrayCase {
  const char* name;
  int32_t classID;
  uint32_t tag;
  std::function<HRESULT(IcfxObject*)> write;
  // The type that both the old and the new value of the recorded change must carry.
  cfxAttributeType changeType;
  uint32_t count;
  const char* bytes;  // the blob the record must hold afterwards
};

TEST_F(ObjectModelTest, ArrayWritesHoldExactlyTheirBytesAndRecordOldAndNew) {
  // These are static so that the lambdas below can use them without capturing anything.
  static int32_t i32s[] = {1, -2};
  static uint32_t u32s[] = {0x01020304};
  static double f64s[] = {1.5};
  static GUID guids[] = {kSomeGuid};
  static wchar_t ab[] = L"ab";
  static wchar_t empty[] = L"";
  static wchar_t* strings[] = {ab, empty};
  // Expected bytes are little-endian: -2 is feffffff, and 1.5 is 3ff80000 00000000 stored
  // backwards. A GUID has its first three fields turned round and its last eight bytes in order.
  // Strings use four-byte characters, each string ending in a zero character, so "ab" and "" take
  // 3 + 1 characters, 16 bytes.
  const std::vector<ArrayCase> cases = {
      {"i32", kDataID, kCurrentValueTag, [](IcfxObject* o) { return o->SetI32Array(kCurrentValueTag, 2, i32s); },
       cfxI32ArrayType, 2, "01000000 feffffff"},
      {"u32", kDisplayedID, kCascadeListTag, [](IcfxObject* o) { return o->SetU32Array(kCascadeListTag, 1, u32s); },
       cfxU32ArrayType, 1, "04030201"},
      {"f64", kDataID, kCurrentValueTag, [](IcfxObject* o) { return o->SetF64Array(kCurrentValueTag, 1, f64s); },
       cfxF64ArrayType, 1, "00000000 0000f83f"},
      {"guid", kResourceExpertID, kPnPGuidsTag, [](IcfxObject* o) { return o->SetGuidArray(kPnPGuidsTag, 1, guids); },
       cfxGuidArrayType, 1, "78563412 bc9af0de 01020304 05060708"},
      {"strings", kResourceExpertID, kPnPNamesTag,
       [](IcfxObject* o) { return o->SetStringArray(kPnPNamesTag, 2, strings); }, cfxStringArrayType, 2,
       "61000000 62000000 00000000 00000000"},
      {"emptied", kResourceExpertID, kPnPNamesTag, [](IcfxObject* o) { return o->SetStringArray(kPnPNamesTag, 0, nullptr); },
       cfxStringArrayType, 0, ""},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    TOrbSwizzler<COrbPersistBase> record;
    CcfxOrbObject* object = NewObject(c.classID, &record);
    // Eight bytes of former contents give the write an old value to record. The pending list is
    // then cleared, so the one write must leave exactly one record.
    Store(record, c.tag, Hex("0a000000 0b000000"));
    DropPending();
    ASSERT_EQ(c.write(object), S_OK);
    EXPECT_EQ(StoredBytes(record, c.tag), Hex(c.bytes));
    const std::vector<ModifyRecord> records = Modifies();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, c.tag);
    EXPECT_EQ(records[0].newValue.type, c.changeType);
    // The count is read through i32Array for every kind, which relies on the array payloads
    // keeping their count in the same place.
    EXPECT_EQ(records[0].newValue.payload.i32Array.count, c.count);
    // The old value is the former contents read as the new kind.
    EXPECT_EQ(records[0].oldValue.type, c.changeType);
    object->Release();
  }
}

// Large values: the blocks a list lets go of are kept by the storage and taken by the
// next sets of their size, and no block is ever both a record's and a list's.
TEST_F(ObjectModelTest, LargeArraysReuseTheBlocksListsGiveBackWithoutSharingOne) {
  constexpr uint32_t kCount = 100000;
  constexpr size_t kBytes = kCount * sizeof(int32_t);
  const auto numbers = [](int32_t first) {
    std::vector<int32_t> items(kCount);
    for (uint32_t i = 0; i < kCount; ++i) items[i] = first + int32_t(i);
    return items;
  };
  const auto bytes = [](const std::vector<int32_t>& items) {
    const auto* at = reinterpret_cast<const unsigned char*>(items.data());
    return std::vector<unsigned char>(at, at + items.size() * sizeof(int32_t));
  };
  const auto items = [](const cfxValue& value) {
    const auto& block = value.payload.i32Array;
    return block.items == nullptr ? std::vector<int32_t>() : std::vector<int32_t>(block.items, block.items + block.count);
  };
  std::vector<std::vector<int32_t>> values;
  // Five arrays starting at 1000000, 2000000 and so on, each 100000 long. No two share a number,
  // so contents alone tell which write a block came from.
  for (int32_t first = 1; first <= 5; ++first) values.push_back(numbers(first * 1000000));
  TOrbSwizzler<COrbPersistBase> recordA, recordB;
  CcfxOrbObject* a = NewObject(kDataID, &recordA);
  CcfxOrbObject* b = NewObject(kDataID, &recordB);
  // The commit makes the still empty attributes the state that the Revert at the end returns to.
  // The baseline is measured after it, so later figures count only the blocks of this test.
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  const size_t before = StorageTestAccess::ReservedBytes(*storage);

  ASSERT_EQ(a->SetI32Array(kCurrentValueTag, kCount, values[0].data()), S_OK);
  ASSERT_EQ(b->SetI32Array(kCurrentValueTag, kCount, values[1].data()), S_OK);
  // The list keeps a's first old value: the bytes of values[0] go back.
  ASSERT_EQ(a->SetI32Array(kCurrentValueTag, kCount, values[2].data()), S_OK);
  EXPECT_EQ(StorageTestAccess::ReservedBytes(*storage), before + kBytes);
  DropPending();
  // One block was already in reserve. Dropping the list returns its two copies of the current
  // values, values[2] for a and values[1] for b, which makes three.
  EXPECT_EQ(StorageTestAccess::ReservedBytes(*storage), before + 3 * kBytes);

  // Sets of a fresh list take them: the records' new bytes and the list's copies.
  ASSERT_EQ(b->SetI32Array(kCurrentValueTag, kCount, values[3].data()), S_OK);
  ASSERT_EQ(a->SetI32Array(kCurrentValueTag, kCount, values[4].data()), S_OK);
  // The records held two blocks and the reserve three. After these two sets, six are in use: a
  // record's, a new value's and an old value's for each object. The three reserved ones are
  // therefore used up, and the reserve is back at its baseline.
  EXPECT_EQ(StorageTestAccess::ReservedBytes(*storage), before);
  std::map<const void*, std::string> owners;
  // Registers a block under its address. The emplace fails if the address is already there, and at
  // then names the earlier owner for the message.
  const auto own = [&](const void* items, const std::string& owner) {
    ASSERT_NE(items, nullptr) << owner;
    const auto [at, added] = owners.emplace(items, owner);
    EXPECT_TRUE(added) << owner << " shares its block with " << at->second;
  };
  for (const auto& [record, name] : {std::pair<COrbPersistBase*, const char*>{recordA, "record a"},
                                     std::pair<COrbPersistBase*, const char*>{recordB, "record b"}}) {
    EOrbBlob* blob = nullptr;
    ASSERT_TRUE(record->getValue(kCurrentValueTag, kOrbBlobType, &blob));
    own(blob->getBlob(), name);
  }
  for (const auto& [key, change] : StorageTestAccess::Pending(*storage)->Modifies()) {
    // The cast holds because the fresh list has seen nothing but the two array sets. Each of them
    // changed one attribute, so index 0 is the whole change.
    const auto* modify = static_cast<const CcfxModifyObjectChange*>(change.get());
    own(modify->NewValues()[0].payload.i32Array.items, "a new value");
    own(modify->OldValues()[0].payload.i32Array.items, "an old value");
  }
  EXPECT_EQ(owners.size(), 6u);
  EXPECT_EQ(StoredBytes(recordA, kCurrentValueTag), bytes(values[4]));
  EXPECT_EQ(StoredBytes(recordB, kCurrentValueTag), bytes(values[3]));
  std::vector<ModifyRecord> records = Modifies();
  ASSERT_EQ(records.size(), 2u);
  for (const ModifyRecord& record : records) {
    // The order of the two records is not assumed; the new value tells whose it is. Object a went
    // from values[2] to values[4], and b from values[1] to values[3].
    const bool ofA = items(record.newValue) == values[4];
    EXPECT_EQ(items(record.newValue), values[ofA ? 4 : 3]);
    EXPECT_EQ(items(record.oldValue), values[ofA ? 2 : 1]);
  }

  // A revert puts back what was committed; the list's blocks go back within the cap.
  ASSERT_EQ(storage->Revert(), S_OK);
  // Starting at 1 makes the expected 0 prove that the call wrote the count.
  uint32_t count = 1;
  EXPECT_EQ(a->GetI32Array(kCurrentValueTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_LE(StorageTestAccess::ReservedBytes(*storage), CcfxBlockReserve::kDefaultCapacity);
  a->Release();
  b->Release();
}

TEST_F(ObjectModelTest, ArrayReadsCountAndCutToTheCapacity) {
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* object = NewObject(kDataID, &record);
  Store(record, kCurrentValueTag, Hex("01000000 02000000 03000000 04000000 05000000"));
  uint32_t count = 0;
  // With capacity 0 and no buffer, the call reports how many elements there are: 20 bytes / 4 = 5.
  // With a buffer, it reports how many it copied, the smaller of 5 and the capacity, and a cut
  // read still returns S_OK.
  EXPECT_EQ(object->GetI32Array(kCurrentValueTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 5u);
  int32_t three[3] = {};
  EXPECT_EQ(object->GetI32Array(kCurrentValueTag, 3, three, &count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(three[2], 3);
  int32_t ten[10] = {};
  EXPECT_EQ(object->GetI32Array(kCurrentValueTag, 10, ten, &count), S_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(ten[4], 5);
  // Trailing bytes that fill no element are not counted.
  Store(record, kCurrentValueTag, Hex("01000000 0203"));
  EXPECT_EQ(object->GetI32Array(kCurrentValueTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 1u);
  // The same six bytes are read as another kind: they hold one 4-byte integer but no 16-byte GUID.
  EXPECT_EQ(object->GetGuidArray(kCurrentValueTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  // Strings: characters after the last zero belong to no string.
  Store(record, kCurrentValueTag, Hex("61000000 00000000 62000000 63000000 00000000 64000000"));
  EXPECT_EQ(object->GetStringArray(kCurrentValueTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 2u);
  // The array's slots receive newly allocated strings, which the caller must give back with
  // cfxFree. The count is asserted before the slots are read, since unfilled ones stay null.
  wchar_t* strings[3] = {};
  EXPECT_EQ(object->GetStringArray(kCurrentValueTag, 3, strings, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(strings[0], L"a");
  EXPECT_STREQ(strings[1], L"bc");
  cfxFree(strings[0]);
  cfxFree(strings[1]);
  object->Release();
}

TEST_F(ObjectModelTest, ValuesTheRecordLacksComeFromTheClass) {
  // A record of one class whose "Class ID" names another: the class record has
  // attributes the object's record does not.
  TOrbSwizzler<COrbPersistBase> record = AddRecord(kDisplayedID);
  // The object finds its class through the "Class ID" value, not through the kind of record it
  // lies over. The new GUID must be in place before the object is built on the record.
  const GUID expertClass = CoreClassGuid(kResourceExpertID);
  EOrbGuid value;
  std::memcpy(value.fBytes, &expertClass, sizeof value.fBytes);
  record->setValue(kClassIDTag, kOrbGuidType, &value);
  auto* object = new CcfxOrbObject(storage, record);
  CcfxOrbClass* expert = ClassOf(kResourceExpertID);
  // Both values are stored on the class's record alone, so any read through the object that finds
  // them must have come by way of the class.
  Store(expert->GetRecord(), kPnPNamesTag, Hex("78000000 00000000"));
  const uint32_t library = 0xB8C00010;
  EOrbUnicode text;
  text.setText(L"lib");
  const EOrbBlob* slot = &text;
  ASSERT_TRUE(expert->GetRecord()->setValue(library, kOrbBlobType, &slot));
  DropPending();

  wchar_t* read = nullptr;
  EXPECT_EQ(object->GetString(library, &read), S_OK);
  EXPECT_STREQ(read, L"lib");
  cfxFree(read);
  uint32_t count = 0;
  EXPECT_EQ(object->GetStringArray(kPnPNamesTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 1u);
  wchar_t* name = nullptr;
  EXPECT_EQ(object->GetStringArray(kPnPNamesTag, 1, &name, nullptr), E_POINTER) << "the class path needs a count";
  EXPECT_EQ(object->GetStringArray(kPnPNamesTag, 1, &name, &count), S_OK);
  EXPECT_STREQ(name, L"x");
  cfxFree(name);
  // The record cannot take the value: nothing changes, nothing is recorded.
  EXPECT_EQ(object->SetString(library, L"other"), CFX_E_NOATTRIBUTE);
  static wchar_t y[] = L"y";
  wchar_t* names[] = {y};
  // Reads fall back to the class, but writes do not. Falling back here would change the value for
  // every object of that class, so the class's bytes are checked as well.
  EXPECT_EQ(object->SetStringArray(kPnPNamesTag, 1, names), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(StoredBytes(expert->GetRecord(), kPnPNamesTag), Hex("78000000 00000000"));
  EXPECT_TRUE(Modifies().empty());
  expert->Release();
  object->Release();
}

TEST_F(ObjectModelTest, BlobReadsAndWritesTheRecordAndRecordsEachWrite) {
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* object = NewObject(kDataID, &record);
  Store(record, kCurrentValueTag, Hex("0102030405"));
  DropPending();
  IcfxBlob* blob = nullptr;
  IcfxBlob* another = nullptr;
  ASSERT_EQ(object->GetBlob(kCurrentValueTag, &blob), S_OK);
  ASSERT_EQ(object->GetBlob(kCurrentValueTag, &another), S_OK);
  // Each GetBlob call makes a separate blob object over the same attribute, so each needs its own
  // Release.
  EXPECT_NE(blob, another);
  another->Release();

  uint32_t size = 0;
  EXPECT_EQ(blob->GetBytes(0, nullptr, &size), S_OK);
  EXPECT_EQ(size, 5u);
  unsigned char two[2] = {};
  // Unlike the array getters, GetBytes tells a cut read from a full one: 2 of 5 bytes gives
  // S_FALSE, while a capacity of 10 gives S_OK. In both cases, size is the number of bytes copied.
  EXPECT_EQ(blob->GetBytes(2, two, &size), S_FALSE);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(two[1], 0x02);
  unsigned char ten[10] = {};
  EXPECT_EQ(blob->GetBytes(10, ten, &size), S_OK);
  EXPECT_EQ(size, 5u);
  // A null buffer is accepted only with capacity 0, where the call just asks for the size; the
  // size pointer is required for a real read.
  EXPECT_EQ(blob->GetBytes(3, nullptr, &size), E_POINTER);
  EXPECT_EQ(blob->GetBytes(3, ten, nullptr), E_POINTER);

  EXPECT_EQ(blob->SetBytes(3, nullptr), E_POINTER);
  unsigned char data[] = {0xaa, 0xbb};
  EXPECT_EQ(blob->AppendBytes(2, data), E_NOTIMPL);
  // The null check comes before the answer that appending is not implemented, so a null buffer
  // gives E_POINTER here too.
  EXPECT_EQ(blob->AppendBytes(2, nullptr), E_POINTER);
  // None of the refused calls above may have touched the record or left an entry in the pending
  // list.
  EXPECT_EQ(StoredBytes(record, kCurrentValueTag), Hex("0102030405"));
  EXPECT_TRUE(Modifies().empty());

  ASSERT_EQ(blob->SetBytes(2, data), S_OK);
  EXPECT_EQ(StoredBytes(record, kCurrentValueTag), Hex("aabb"));
  std::vector<ModifyRecord> records = Modifies();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(BytesOf(records[0].oldValue), Hex("0102030405"));
  EXPECT_EQ(BytesOf(records[0].newValue), Hex("aabb"));

  // Without this, the list would join both writes into one record and keep 0102030405 as the old
  // value, instead of the aabb checked below.
  DropPending();
  // A null pointer is valid when the length is zero, and empties the attribute.
  ASSERT_EQ(blob->SetBytes(0, nullptr), S_OK);
  EXPECT_EQ(blob->GetBytes(0, nullptr, &size), S_OK);
  EXPECT_EQ(size, 0u);
  records = Modifies();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(BytesOf(records[0].oldValue), Hex("aabb"));
  EXPECT_TRUE(BytesOf(records[0].newValue).empty());

  // Whole blobs are not taken.
  EXPECT_EQ(object->SetBlob(kCurrentValueTag, blob), E_FAIL);
  void* self = nullptr;
  ASSERT_EQ(blob->QueryInterface(IID_CcfxOrbBlob, &self), S_OK);
  EXPECT_EQ(self, blob);
  // There are two releases because the QueryInterface above added a second reference to the same
  // object.
  blob->Release();
  blob->Release();
  object->Release();
}

}  // namespace
}  // namespace cfxtest
