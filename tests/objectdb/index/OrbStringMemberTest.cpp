// Text members and string keys: stored forms byte for byte (cutting, padding, the
// length byte), reads bounded by the field, comparison, hashing and key records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "objectdb/commit/OrbFocus.h"
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbWildKey.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/objectdb/OrbStreamFixtures.h"
#include "tests/objectdb/index/OrbStringFixtures.h"

using namespace orbtest;

namespace {

// Target record for the members under test, which reach their fields by offset. The arrays are
// exactly as long as the lengths given to the members in the stored-forms test (8 bytes, 4 wide
// characters), so a text that fills one leaves no room for a terminator.
struct Fields {
  COrbString native;
  char bytes[8];
  wchar_t wide[4];
};

constexpr uint32_t kNativeTag = 0x9CC00011;
constexpr uint32_t kBytesTag = 0x94C00012;
constexpr uint32_t kWideTag = 0xB4C00013;

// Writes with every member, then reads back into a fresh record.
Bytes WriteAndReadBack(std::vector<COrbMember*> members, const void* in, void* out, size_t length) {
  CountingFileStream stream;
  const std::string path = PathIn("members");
  // The file starts out 16 bytes longer than the records and filled with 0xEE. A padding byte that
  // a member fails to write then shows up as EE in the comparison and can't pass for a zero.
  OpenOn(stream, path, Bytes(length + 16, 0xEE));
  {
    // The inner block ends the write focus before the flush and before the read focus is set up at
    // the same offset 0.
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    for (COrbMember* member : members) member->writeObject(in, &stream);
  }
  stream.flush(false);
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  for (COrbMember* member : members) member->readObject(out, &stream, nullptr);
  // Reading must consume exactly the bytes that were written. Members lie back to back without
  // separators, so one that read too little or too much would shift every member after it.
  EXPECT_EQ(stream.getMark(), length);
  const Bytes file = ReadFile(path);
  return Bytes(file.begin(), file.begin() + long(length));
}

std::vector<unsigned char> Unit(const std::string& hex) { return Hex(hex); }

}  // namespace

TEST(OrbStringMember, FactoryMakesTheThreeKindsWithTheirLengths) {
  const struct {
    uint16_t dataType;
    uint16_t memberType;
    // Bytes at the longest length of 255: one byte per character for the first three rows, four
    // for the wide one (255 x 4 = 1020).
    int32_t fileLength;
  } rows[] = {
      {kOrbNativeStringDataType, kOrbNativeStringDataType, 255},
      {kOrbFileSpecDataType, kOrbNativeStringDataType, 255},
      {kOrbStringDataType, kOrbStringPtrDataType, 255},
      {kOrbUnicodeDataType, kOrbUnicodePtrDataType, 1020},
  };
  for (const auto& row : rows) {
    std::unique_ptr<COrbMember> member(COrbMember::GetByDataType(row.dataType, 0, OrbMakeTag(row.dataType, 1), "S"));
    EXPECT_EQ(member->getDataType(), row.memberType) << std::hex << row.dataType;
    EXPECT_EQ(member->getFileLength(nullptr, nullptr), row.fileLength) << std::hex << row.dataType;
    // Only this call may take effect. The two after it must leave 10 in place, which the length
    // check below them shows.
    member->setStringLength(10);
    member->setStringLength(300);  // out of range: unchanged
    member->setStringLength(-1);
    // Dividing by 255 gives the bytes per unit of length: 1020 / 255 * 10 = 40 for the wide
    // member, 255 / 255 * 10 = 10 for the others.
    EXPECT_EQ(member->getFileLength(nullptr, nullptr), row.fileLength / 255 * 10);
    member->setStringLength(0);  // 0 is the longest
    EXPECT_EQ(member->getFileLength(nullptr, nullptr), row.fileLength);
  }
}

TEST(OrbStringMember, StoredFormsCutPadAndCarryTheLengthByte) {
  // The native length of 6 includes the length byte, so at most 5 characters are stored. The other
  // two lengths count characters alone.
  COrbNativeStringMember native(OrbOffsetOf(Fields, native), kNativeTag, "N", 6);
  COrbStringMember bytes(OrbOffsetOf(Fields, bytes), kBytesTag, "B", 8);
  COrbUnicodeMember wide(OrbOffsetOf(Fields, wide), kWideTag, "W", 4);
  const struct {
    const char* text;
    // The three forms in a row. The native one varies in size, the other two are always written at
    // full width: "" takes 1 + 8 + 16 = 25 bytes, "ab" 3 + 8 + 16 = 27, and a text that fills
    // every field 6 + 8 + 16 = 30.
    const char* stored;  // native (6), byte (8), wide (4 x 4)
    const char* nativeBack;
    const char* bytesBack;  // the whole array
  } rows[] = {
      {"", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "", ""},
      {"ab", "02 61 62 61 62 00 00 00 00 00 00 61 00 00 00 62 00 00 00 00 00 00 00 00 00 00 00", "ab", "ab"},
      // Exactly the field: the byte array has no terminator; the wide one holds 4.
      {"abcdefgh",
       "05 61 62 63 64 65 61 62 63 64 65 66 67 68 61 00 00 00 62 00 00 00 63 00 00 00 64 00 00 00",
       "abcde", "abcdefgh"},
      {"abcdefghijkl",
       "05 61 62 63 64 65 61 62 63 64 65 66 67 68 61 00 00 00 62 00 00 00 63 00 00 00 64 00 00 00",
       "abcde", "abcdefgh"},
  };
  for (const auto& row : rows) {
    Fields in{};
    const char* text = row.text;
    // The pointer types take the address of a pointer to the text, while kOrbStringType takes the
    // characters themselves. Mixing the two up would store the bytes of an address.
    ASSERT_TRUE(native.setValue(&in, kOrbStringPtrType, &text));
    ASSERT_TRUE(bytes.setValue(&in, kOrbStringType, text));
    ASSERT_TRUE(wide.setValue(&in, kOrbStringPtrType, &text));
    Fields out{};
    // Filled with a nonzero byte so that the read has to write the padding too. If it copied only
    // the text, "ab" would come back with 0x5A bytes behind it.
    std::memset(out.bytes, 0x5A, sizeof out.bytes);
    const Bytes expected = Unit(row.stored);
    // The size comes from the expected bytes because the native form makes each row's record a
    // different length. The order of the members here fixes the order of the forms in the row.
    const Bytes stored = WriteAndReadBack({&native, &bytes, &wide}, &in, &out, expected.size());
    EXPECT_EQ(ToHex(stored), ToHex(expected)) << row.text;
    EXPECT_STREQ(out.native.c_str(), row.nativeBack) << row.text;
    // The search for the end is bounded by the array, since "abcdefgh" fills all 8 bytes and has
    // no terminator.
    EXPECT_EQ(std::string(out.bytes, strnlen(out.bytes, 8)), row.bytesBack) << row.text;
    EXPECT_TRUE(bytes.isEqual(&in, &out));
    EXPECT_TRUE(wide.isEqual(&in, &out));
  }
}

TEST(OrbStringMember, MembersWithoutStorageWriteZerosAndSkipTheirField) {
  // An offset of -1 marks a member that has no field in the object.
  COrbStringMember bytes(-1, kBytesTag, "B", 3);
  COrbUnicodeMember wide(-1, kWideTag, "W", 2);
  COrbNativeStringMember native(-1, kNativeTag, "N", 4);
  Fields in{};
  Fields out{};
  // The fixed-width members still write their whole field, 3 bytes and 2 x 4, and the native one
  // just a zero length byte. The helper's mark check shows that reading skips the same 12 bytes.
  const Bytes stored = WriteAndReadBack({&bytes, &wide, &native}, &in, &out, 3 + 8 + 1);
  EXPECT_EQ(ToHex(stored), "00 00 00 00 00 00 00 00 00 00 00 00");
  char text[kOrbTextCapacity];
  // Reading a value without storage succeeds and gives the empty text, whereas setting one has to
  // report failure because the text would be lost.
  EXPECT_TRUE(bytes.getValue(&in, kOrbStringType, text));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(bytes.setValue(&in, kOrbStringType, "x"));
}

// A field filled to its length has no terminator: nothing may read past it. The
// field is the whole of a heap block so that the sanitizer sees any overread.
TEST(OrbStringMember, FullFieldsAreReadOnlyWithinTheirLength) {
  std::unique_ptr<char[]> field(new char[8]);
  // Offset 0 makes the heap block itself the object, so the field begins and ends with the
  // allocation.
  COrbStringMember bytes(0, kBytesTag, "B", 8);
  ASSERT_TRUE(bytes.setValue(field.get(), kOrbStringType, "12345678901"));
  EXPECT_EQ(std::memcmp(field.get(), "12345678", 8), 0);
  COrbString native;
  ASSERT_TRUE(bytes.getValue(field.get(), kOrbNativeStringType, &native));
  EXPECT_STREQ(native.c_str(), "12345678");
  int32_t number = 0;
  // Turning the text into a number must stop at the eighth digit as well. A parser that relied on
  // a terminator would run on into whatever follows the block.
  ASSERT_TRUE(bytes.getValue(field.get(), kOrbLongType, &number));
  EXPECT_EQ(number, 12345678);
  char copy[kOrbTextCapacity];
  // The copy gets a terminator that the field lacks, so the target needs room for more than the
  // field's own length.
  bytes.copyText(field.get(), copy);
  EXPECT_STREQ(copy, "12345678");

  std::unique_ptr<wchar_t[]> wideField(new wchar_t[3]);
  COrbUnicodeMember wide(0, kWideTag, "W", 3);
  const wchar_t* long_ = L"wxyz";
  // Four characters go into a field of three: the "z" is dropped, and no terminator is written
  // behind the block.
  ASSERT_TRUE(wide.setValue(wideField.get(), kOrbUnicodePtrType, &long_));
  ASSERT_TRUE(wide.getValue(wideField.get(), kOrbNativeStringType, &native));
  EXPECT_STREQ(native.c_str(), "wxy");
}

TEST(OrbStringMember, CompareStringsAndNativeEquality) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {{"", "", 0}, {"", "a", -1}, {"a", "", 1}, {"ab", "ab", 0}, {"ab", "abc", -1}, {"b", "abc", 1},
              {"\xE9", "z", 1}};
  for (const auto& row : rows) {
    const int order = COrbString::CompareStrings(row.a, int32_t(strlen(row.a)), row.b, int32_t(strlen(row.b)));
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((order > 0) - (order < 0), row.sign) << row.a << " / " << row.b;
    // Each char is widened by plain conversion. Where char and wchar_t are signed, 0xE9 becomes a
    // negative wide character, so the wide comparison has to be unsigned too for the last row to
    // hold.
    std::wstring wa(row.a, row.a + strlen(row.a));
    std::wstring wb(row.b, row.b + strlen(row.b));
    const int wide = COrbUnicode::CompareStrings(wa.c_str(), int32_t(wa.size()), wb.c_str(), int32_t(wb.size()));
    EXPECT_EQ((wide > 0) - (wide < 0), row.sign) << row.a << " / " << row.b;
  }
  COrbNativeStringMember native(OrbOffsetOf(Fields, native), kNativeTag, "N");
  Fields a{};
  Fields b{};
  a.native = COrbString("same");
  b.native = COrbString("same");
  EXPECT_TRUE(native.isEqual(&a, &b));
  // Differs only in the case of the last letter: equality of native strings is exact.
  b.native = COrbString("samE");
  EXPECT_FALSE(native.isEqual(&a, &b));
}

TEST(OrbStringKey, ValuesOwnershipCloneAndHash) {
  char text[] = "abc";
  TOrbSwizzler<COrbStringPtrKey> key(new COrbStringPtrKey(0x94C00001, text));
  EXPECT_EQ(key->text(), text);  // kept by address
  EXPECT_FALSE(key->ownsText());
  EXPECT_EQ(key->getHashValue(), 26499u);  // ((97 * 16) + 98) * 16 + 99
  // A key that merely points at the caller's text hands the same address to its clone, so that
  // text has to outlive both of them.
  TOrbSwizzler<COrbKey> shared(key->clone());
  EXPECT_EQ(static_cast<COrbStringPtrKey*>(shared.getObject())->text(), text);

  ASSERT_EQ(key->setValue(kOrbStringType, "xyz"), 1);  // the key now owns a copy
  EXPECT_TRUE(key->ownsText());
  EXPECT_NE(key->text(), static_cast<const char*>(text));
  EXPECT_STREQ(key->text(), "xyz");
  ASSERT_EQ(key->setValue(kOrbStringPtrType, text), 1);  // owned: copied again
  // Changing the source after the call proves that the key holds a copy. A key that had gone back
  // to keeping the address would now read "Zbc".
  text[0] = 'Z';
  EXPECT_STREQ(key->text(), "abc");
  // Once a key owns its text, a clone needs a copy of its own, or both would be responsible for
  // the same buffer.
  TOrbSwizzler<COrbKey> owned(key->clone());
  EXPECT_NE(static_cast<COrbStringPtrKey*>(owned.getObject())->text(), key->text());
  EXPECT_EQ(key->setValue(kOrbLongType, text), 0);
  // The empty text is held as a null pointer, so callers of text() must be ready for null. Its
  // hash is 1, not 0.
  ASSERT_EQ(key->setValue(kOrbStringType, ""), 1);
  EXPECT_EQ(key->text(), nullptr);
  EXPECT_EQ(key->getHashValue(), 1u);
  // Starts out non-null so that a getValue which left the result untouched would fail the check
  // for null.
  const char* out = text;
  ASSERT_EQ(key->getValue(kOrbStringPtrType, &out), 1);
  EXPECT_EQ(out, nullptr);

  TOrbSwizzler<COrbNativeStringKey> native(new COrbNativeStringKey());
  const char* longText = "abc";
  ASSERT_EQ(native->setValue(kOrbStringPtrType, &longText), 1);
  // Equal characters hash alike in all three key classes, whether held as bytes, as a native
  // string or as wide characters.
  EXPECT_EQ(native->getHashValue(), 26499u);
  TOrbSwizzler<COrbUnicodePtrKey> wide(new COrbUnicodePtrKey(0xB4C00001, L"abc"));
  EXPECT_EQ(wide->getHashValue(), 26499u);
  EXPECT_NE(wide->getFlags() & kOrbKeyUnicode, 0);
}

TEST(OrbStringKey, ComparesObjectsWithAndWithoutRegardToCase) {
  TOrbSwizzler<Named> object(new Named);
  object->setAll("Hello");
  const struct {
    const char* key;
    bool caseSensitive;
    // The object's place relative to the key: 1 when its text sorts before the key, 2 when they
    // are equal, 4 when it sorts after. With regard to case "Hello" precedes "hello" ('H' is 72,
    // 'h' is 104), hence 1; "Hell" is a shorter prefix, hence 4.
    int32_t relation;
  } rows[] = {{"Hello", true, 2}, {"hello", true, 1}, {"hello", false, 2}, {"HELLO", false, 2},
              {"Help", true, 1},  {"Hell", true, 4},  {"", true, 4},       {"Hello!", false, 1}};
  for (const auto& row : rows) {
    // Declared ahead of the keys so that it outlives them, because a pointer key can keep the
    // address it is given.
    std::wstring wideKey(row.key, row.key + strlen(row.key));
    TOrbSwizzler<COrbKey> keys[] = {
        TOrbSwizzler<COrbKey>(new COrbStringPtrKey(Named::kBytesTag, row.key)),
        TOrbSwizzler<COrbKey>(new COrbUnicodePtrKey(Named::kWideTag, wideKey.c_str())),
        TOrbSwizzler<COrbKey>(new COrbNativeStringKey(Named::kNativeTag, row.key)),
    };
    for (auto& key : keys) {
      key->setCaseSensitive(row.caseSensitive);
      int32_t position = 0;
      EXPECT_EQ(key->compare(object, -1, position), row.relation == 2 ? 2 : row.relation)
          << row.key << " " << std::hex << key->getClassID();
      EXPECT_EQ(position, row.relation) << row.key;
    }
  }
  // An object without the attribute has the empty text.
  TOrbSwizzler<COrbPersist> bare(new COrbPersist);
  int32_t position = 0;
  TOrbSwizzler<COrbKey> empty(new COrbStringPtrKey(Named::kBytesTag));
  EXPECT_EQ(empty->compare(bare, -1, position), 2);
  TOrbSwizzler<COrbKey> some(new COrbStringPtrKey(Named::kBytesTag, "a"));
  some->compare(bare, -1, position);
  EXPECT_EQ(position, 1);
}

TEST(OrbStringKey, RecordsHoldTheCaseBytesAndAFixedTextField) {
  const std::string path = PathIn("keys");
  CountingFileStream stream;
  // Room for all five records. The first four take 273 + 1041 + 20 + 17 = 1351 bytes, and the 0xEE
  // filling exposes any byte of a field that is not written.
  OpenOn(stream, path, Bytes(2048, 0xEE));
  TOrbSwizzler<COrbKey> bytes(new COrbStringPtrKey(0x94C00001, "abc"));
  // Turns the byte at offset 15 of this record to 00; the wide and native records below keep FF
  // there.
  bytes->setCaseSensitive(false);
  TOrbSwizzler<COrbKey> wide(new COrbUnicodePtrKey(0xB4C00002, L"\x263A"));
  TOrbSwizzler<COrbKey> native(new COrbNativeStringKey(0x9CC00003, "hi"));
  TOrbSwizzler<COrbKey> any(new COrbStringPtrKey(0x94C00004, "unstored"));
  any->setOperator(kOrbOpAny);
  TOrbSwizzler<COrbKey> caseKey(new COrbStringCaseKey(0x94C00005, "Mixed"));
  TOrbSwizzler<COrbKey>* all[] = {&bytes, &wide, &native, &any, &caseKey};
  {
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    for (auto* key : all) (*key)->writeObject(&stream, kOrbListTag);
  }
  stream.flush(false);
  const Bytes file = ReadFile(path);
  // Byte key: header, case-sensitive 00, case-concerned 00, 256-byte field.
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 21)),
            "82 95 00 00 00 00 00 02 94 C0 00 01 00 00 00 00 00 61 62 63 00");
  // The rest of the field, 256 bytes less the four compared above, must be zeros and not the
  // filling. The record ends at 17 + 256 = 273, where the wide key begins.
  EXPECT_EQ(Bytes(file.begin() + 21, file.begin() + 273), Bytes(252, 0));
  // Wide key: its characters least significant byte first, 1024 bytes in all.
  size_t at = 273;
  EXPECT_EQ(ToHex(Bytes(file.begin() + long(at), file.begin() + long(at) + 21)),
            "82 B5 00 00 00 00 00 02 B4 C0 00 02 00 00 00 FF 00 3A 26 00 00");
  at += 17 + 1024;
  // Native key: length byte and its bytes.
  EXPECT_EQ(ToHex(Bytes(file.begin() + long(at), file.begin() + long(at) + 20)),
            "82 9C 00 00 00 00 00 02 9C C0 00 03 00 00 00 FF 00 02 68 69");
  // Unlike the other two text forms this one has no fixed field: 17 bytes, the length byte and two
  // characters make 20.
  at += 20;
  // Operator 7: no text.
  EXPECT_EQ(ToHex(Bytes(file.begin() + long(at), file.begin() + long(at) + 17)),
            "82 95 00 00 00 00 00 07 94 C0 00 04 00 00 FF FF 00");
  at += 17;
  // The case key opens with different bytes from the other string keys. The read below relies on
  // them to bring back a key of the right class.
  EXPECT_EQ(ToHex(Bytes(file.begin() + long(at), file.begin() + long(at) + 4)), "73 74 72 63");

  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  std::vector<TOrbSwizzler<COrbKey>> back(5);
  // The records differ in length and follow each other directly, so each read must stop exactly at
  // its record's end for the next key to be recognised.
  for (auto& key : back) COrbKeyBase::ReadKey(&stream, key, kOrbListTag);
  EXPECT_STREQ(static_cast<COrbStringPtrKey*>(back[0].getObject())->text(), "abc");
  EXPECT_FALSE(back[0]->isCaseSensitive());
  EXPECT_EQ(back[0]->getTag(), 0x94C00001u);
  // Compares the wide texts as bytes up to the first zero byte. On a little-endian machine that
  // covers 3A 26, the whole of the one character.
  EXPECT_STREQ(reinterpret_cast<const char*>(L"\x263A"),
               reinterpret_cast<const char*>(static_cast<COrbUnicodePtrKey*>(back[1].getObject())->text()));
  EXPECT_STREQ(static_cast<COrbNativeStringKey*>(back[2].getObject())->text(), "hi");
  EXPECT_TRUE(back[3]->isMatchingAll());
  // The text "unstored" was never written, so the key read back has none.
  EXPECT_EQ(static_cast<COrbStringPtrKey*>(back[3].getObject())->text(), nullptr);
  EXPECT_EQ(back[4]->getClassID(), kOrbStringCaseKeyClassID);
  EXPECT_STREQ(static_cast<COrbStringPtrKey*>(back[4].getObject())->text(), "Mixed");
}

// A stored text field without a NUL keeps its first 255 bytes.
TEST(OrbStringKey, AStoredFieldWithoutTerminatorIsCut) {
  const std::string path = PathIn("field");
  Bytes record = Hex("82 95 00 00 00 00 00 02 94 C0 00 01 00 00 00 FF 00");
  // Fills the whole 256-byte field with text, leaving no NUL anywhere in the record.
  record.resize(record.size() + 256, 'q');
  CountingFileStream stream;
  OpenOn(stream, path, record);
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  TOrbSwizzler<COrbKey> key;
  COrbKeyBase::ReadKey(&stream, key, kOrbListTag);
  ASSERT_TRUE(key);
  // The last of the 256 bytes gives way to the terminator.
  EXPECT_EQ(strlen(static_cast<COrbStringPtrKey*>(key.getObject())->text()), 255u);
}
