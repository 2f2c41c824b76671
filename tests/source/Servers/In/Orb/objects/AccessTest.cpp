// Looking at records through member descriptors: value types, flags, names,
// the typed value writer, and the dictionary record class.
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

TEST(MemberTypes, BaseTypeAndStorageCodeGiveTheValueType) {
  struct Case {
    uint8_t base;
    uint32_t tag;
    uint32_t expected;
  };
  // The base byte decides the type except for 0xE2, where bits 13 to 15 of the tag pick the
  // element: 0 is a blob, 1 to 6 are arrays of I32, U32, F64, string, GUID and reference, and 7 is
  // unspecified. For example 0xE2C0C005 has 0xC005 in its low half, and 0xC005 >> 13 is 6, a
  // reference array. 0xEE is a reference array whatever those bits hold.
  const Case cases[] = {
      {0x20, 0x20C00012, cfxReferenceType},  {0x58, 0x58C00002, cfxU32Type},
      {0x5A, 0x5AC00009, cfxI32Type},        {0x68, 0x68C00001, cfxF64Type},
      {0xB8, 0xB8C0000B, cfxStringType},     {0xE0, 0xE0C10001, cfxGuidType},
      {0xE2, 0xE2C00011, cfxBlobType},       {0xE2, 0xE2C02001, cfxI32ArrayType},
      {0xE2, 0xE2C04001, cfxU32ArrayType},   {0xE2, 0xE2C06001, cfxF64ArrayType},
      {0xE2, 0xE2C08001, cfxStringArrayType}, {0xE2, 0xE2C0A001, cfxGuidArrayType},
      {0xE2, 0xE2C0C005, cfxReferenceArrayType}, {0xE2, 0xE2C0E001, cfxUnspecifiedType},
      {0xEE, 0xEEC00001, cfxReferenceArrayType}, {0x50, 0x50C00001, cfxUnspecifiedType},
  };
  for (const Case& c : cases) EXPECT_EQ(cfxOrbMemberTypeToValueType(c.base, c.tag), c.expected) << std::hex << c.tag;
  EXPECT_EQ(cfxOrbMemberFlags(1), 0u);
  EXPECT_EQ(cfxOrbMemberFlags(0), 1u);
  EXPECT_EQ(cfxOrbMemberFlags(2), 1u);
}

TEST(MemberNames, WideNamesAreWholeOrEmptyAndAtMost255Characters) {
  // Room for 255 characters and the terminator, the most the conversion writes. A name of 300 is
  // cut to 255, and one of exactly 255 passes whole.
  wchar_t out[256];
  EXPECT_STREQ(cfxOrbMemberNameToWide(out, "Group"), L"Group");
  EXPECT_STREQ(cfxOrbMemberNameToWide(out, nullptr), L"");
  const std::string longName(300, 'n');
  EXPECT_EQ(std::wstring(cfxOrbMemberNameToWide(out, longName.c_str())), std::wstring(255, L'n'));
  const std::string edge(255, 'e');
  EXPECT_EQ(std::wstring(cfxOrbMemberNameToWide(out, edge.c_str())), std::wstring(255, L'e'));
  // The C locale knows no byte above 0x7F.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  // The string setlocale returns may be overwritten by the next setlocale call, so it is copied
  // before the switch.
  const std::string saved = previous != nullptr ? previous : "C";
  std::setlocale(LC_CTYPE, "C");
  // A name with a byte that cannot be converted becomes empty as a whole; the readable start "bad"
  // is not kept.
  EXPECT_STREQ(cfxOrbMemberNameToWide(out, "bad\xff"), L"");
  // The locale belongs to the whole process, so leaving it changed would affect later tests.
  std::setlocale(LC_CTYPE, saved.c_str());
}

// Writes one member of a record in the constructor and keeps both the answer and the bytes. In()
// builds a new stream over the whole output, so reading starts at the type byte.
class SavedValue {
 public:
  SavedValue(COrbPersistBase* record, uint32_t tag) {
    COrbMember* member = record->getMetaClass()->getMember(tag);
    // The fatal gtest checks cannot be used in a constructor, so this one is not fatal and the
    // caller asserts on result before it reads.
    EXPECT_NE(member, nullptr);
    result = SaveMemberValue(record, member, &out);
  }
  CcfxInputStream In() const { return CcfxInputStream(out.Size(), out.Data()); }
  HRESULT result;
  CcfxOutputStream out;
};

TEST_F(ObjectModelTest, ValuesAreWrittenTyped) {
  TOrbSwizzler<COrbPersistBase> displayed = AddRecord(kDisplayedID);
  {
    // No display name was set on this record. It is still written in full, as the string type byte
    // followed by an empty string.
    SavedValue saved(displayed, kDisplayNameTag);
    ASSERT_EQ(saved.result, S_OK);
    CcfxInputStream in = saved.In();
    int32_t type = 0;
    wchar_t* text = nullptr;
    EXPECT_EQ(in.ReadByte(&type), S_OK);
    EXPECT_EQ(type, cfxStringType);
    EXPECT_EQ(in.ReadString(&text), S_OK);
    EXPECT_STREQ(text, L"");
    // ReadString allocates the text, and the reader has to free it with cfxFree.
    cfxFree(text);
  }
  for (const std::vector<int32_t>& ids : {std::vector<int32_t>{3, 4, 5}, std::vector<int32_t>{}}) {
    SetDependencies(displayed, ids);
    // Bits 13 to 15 of this tag hold 6, the reference array code, so the list is written as that
    // type and not as a blob.
    SavedValue saved(displayed, 0xE2C0C005);
    ASSERT_EQ(saved.result, S_OK);
    CcfxInputStream in = saved.In();
    int32_t type = 0;
    // Starts at 7, which matches neither answer. Three references are written as 0xFFFFFFFF and
    // not as 3, so a reader must not use this number to size anything.
    uint32_t count = 7;
    EXPECT_EQ(in.ReadByte(&type), S_OK);
    EXPECT_EQ(type, cfxReferenceArrayType);
    EXPECT_EQ(in.ReadU32(&count), S_OK);
    EXPECT_EQ(count, ids.empty() ? 0u : 0xFFFFFFFFu) << "only whether there are references";
  }
  TOrbSwizzler<COrbPersistBase> expert = AddRecord(kResourceExpertID);
  {
    EOrbBlob blob;
    // Two strings one after the other: the first zero ends "ab" and the second ends an empty
    // string, which is why the count read below is 2.
    const wchar_t units[] = {L'a', L'b', 0, 0};
    blob.createBlob(units, int32_t(sizeof units));
    // For a blob, setValue takes the address of a pointer to the blob, unlike GUIDs and numbers,
    // where the address of the value itself is passed.
    const EOrbBlob* slot = &blob;
    ASSERT_TRUE(expert->setValue(kPnPNamesTag, kOrbBlobType, &slot));
    SavedValue saved(expert, kPnPNamesTag);
    ASSERT_EQ(saved.result, S_OK);
    CcfxInputStream in = saved.In();
    int32_t type = 0;
    uint32_t count = 0;
    wchar_t* text = nullptr;
    EXPECT_EQ(in.ReadByte(&type), S_OK);
    EXPECT_EQ(type, cfxStringArrayType);
    EXPECT_EQ(in.ReadU32(&count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(in.ReadString(&text), S_OK);
    EXPECT_STREQ(text, L"ab");
    cfxFree(text);
    EXPECT_EQ(in.ReadString(&text), S_OK);
    EXPECT_STREQ(text, L"");
    cfxFree(text);
  }
}

TEST_F(ObjectModelTest, ReferencesAreWrittenAsTheirTargetsGuid) {
  GUID targetGuid{};
  TOrbSwizzler<COrbPersistBase> target = AddRecord(kPCIBusID, &targetGuid);
  TOrbSwizzler<COrbPersistBase> device = AddRecord(kDeviceID);
  // Points at the reference inside the record, so the cases below change the device in place and
  // the next save sees it.
  auto* reference = static_cast<COrbIDSwizzler*>(device->getValuePtr(kBusTag, kOrbIDSwizzlerType));
  ASSERT_NE(reference, nullptr);
  // Written for a reference whose ID has no record. An empty reference is written as the nil GUID,
  // so a reader can tell a broken reference from none at all.
  const GUID allOnes = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  struct Case {
    const char* name;
    std::function<void()> point;
    GUID expected;
  };
  const Case cases[] = {
      {"empty", [&] { reference->clear(); }, GUID{}},
      {"target", [&] { reference->assignIDSwizzler(kPCIBusID, target); }, targetGuid},
      {"missing", [&] {
         // Drops the target assigned by the case before, so that the ID set next is all the
         // reference holds.
         reference->clear();
         reference->setID(987654);
       }, allOnes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.point();
    SavedValue saved(device, kBusTag);
    ASSERT_EQ(saved.result, S_OK);
    CcfxInputStream in = saved.In();
    int32_t type = 0;
    cfxReference read{};
    EXPECT_EQ(in.ReadByte(&type), S_OK);
    EXPECT_EQ(type, cfxReferenceType);
    EXPECT_EQ(in.ReadReference(&read), S_OK);
    EXPECT_TRUE(SameGuid(read.id, c.expected));
  }
  // The last case left an ID without a record, so the device is emptied again before the test
  // ends.
  reference->clear();
}

TEST_F(ObjectModelTest, DictionaryRecordsSurviveAReopen) {
  struct Row {
    GUID dictionary;
    uint32_t meta;
    uint32_t data;
  };
  // All four version numbers differ, so swapped attributes or swapped rows would show.
  const Row rows[] = {{{0xd1c70001, 1, 2, {3}}, 5, 6}, {{0xd1c70002, 1, 2, {4}}, 7, 8}};
  std::vector<int32_t> ids;
  for (const Row& row : rows) {
    TOrbSwizzler<COrbPersistBase> record;
    COrbPersistBase::GetByClassID(record, kOrbDictionaryClassID, nullptr);
    ASSERT_TRUE(record.isSet());
    EOrbGuid guid;
    // The GUID is copied as raw memory and compared the same way below, so no field is reordered
    // in between.
    std::memcpy(guid.fBytes, &row.dictionary, sizeof guid.fBytes);
    ASSERT_TRUE(record->setValue(kIdentifierTag, kOrbGuidType, &guid));
    ASSERT_TRUE(record->setValue(kOrbMetaDataSchemaVersionTag, kOrbULongType, &row.meta));
    ASSERT_TRUE(record->setValue(kOrbDataSchemaVersionTag, kOrbULongType, &row.data));
    database->addObject(record, true, nullptr);
    // The record handle ends with each round, so the ID is what remains to find the record by
    // after the reopen.
    ids.push_back(record->getID());
  }
  // The records must be committed before the database is reopened, because the checks below read
  // what was stored.
  Commit();
  Reopen();
  EXPECT_EQ(CountOf(kOrbDictionaryClassID), 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Holds the found object; the plain record pointer below is valid as long as this holder
    // lives.
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, database, kOrbDictionaryClassID, ids[i], false, 0);
    ASSERT_TRUE(found.isSet());
    auto* record = static_cast<COrbPersistBase*>(found.getObject());
    EXPECT_EQ(record->getClassID(), kOrbDictionaryClassID);
    EOrbGuid guid;
    uint32_t meta = 0;
    uint32_t data = 0;
    ASSERT_TRUE(record->getValue(kIdentifierTag, kOrbGuidType, &guid));
    ASSERT_TRUE(record->getValue(kOrbMetaDataSchemaVersionTag, kOrbULongType, &meta));
    ASSERT_TRUE(record->getValue(kOrbDataSchemaVersionTag, kOrbULongType, &data));
    EXPECT_EQ(std::memcmp(guid.fBytes, &rows[i].dictionary, sizeof guid.fBytes), 0);
    EXPECT_EQ(meta, rows[i].meta);
    EXPECT_EQ(data, rows[i].data);
  }
}

}  // namespace
}  // namespace cfxtest
