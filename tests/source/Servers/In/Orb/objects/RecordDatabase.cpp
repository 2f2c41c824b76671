/*
 * Declares two record types to the object database by hand and gives tests a fixture over a real
 * file. Static initialisation builds the member chains first, then the metaclasses that point at
 * them and at a factory for each class. The fixture's add() goes through those factories by class
 * ID, and its lookups return the same objects cast back to Record. SetUp must sort the metaclasses
 * and set the path before open() runs. Each Record counts itself in a static counter, which
 * TearDown expects to be zero once the database is closed and dropped.
 */
#include "tests/source/Servers/In/Orb/objects/RecordDatabase.h"

#include <algorithm>
#include <cstring>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSetMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"
#include "tests/common/TestDir.h"

namespace orbrecord {

int32_t Record::live = 0;

namespace {

// Allocates a fresh chain on each call, so Record and SetRecord can end theirs differently. The
// offsets are taken in Record and hold for SetRecord through inheritance.
COrbMember* RecordMembers(COrbMember* rest) {
  COrbMember* members[] = {
      new TOrbTypeMember<POrbGuidType>(OrbOffsetOf(Record, identifier), kIdentifierTag, "Identifier"),
      new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Record, number), kNumberTag, "Number"),
      new TOrbTypeMember<POrbULongType>(OrbOffsetOf(Record, unsignedNumber), kUnsignedTag, "Unsigned"),
      new TOrbTypeMember<POrbDoubleType>(OrbOffsetOf(Record, real), kRealTag, "Real"),
      new COrbBlobUnicodeMember(OrbOffsetOf(Record, text), kTextTag, "Text"),
      new TOrbTypeMember<POrbGuidType>(OrbOffsetOf(Record, guid), kGuidTag, "Guid"),
      new COrbIDSwizzlerMember(OrbOffsetOf(Record, first), kFirstRefTag, "First"),
      new COrbIDSwizzlerMember(OrbOffsetOf(Record, second), kSecondRefTag, "Second"),
      new COrbBlobMember(OrbOffsetOf(Record, ids), kIDsTag, "IDs"),
      new COrbBlobMember(OrbOffsetOf(Record, bytes), kBytesTag, "Bytes"),
      rest,
  };
  // Stops one short of the end because rest may be null: with 11 entries, i runs 0 to 9, and the
  // last pass links Bytes to rest.
  for (size_t i = 0; i + 1 < std::size(members); ++i) members[i]->setNext(members[i + 1]);
  return members[0];
}

// The factory signature has no room for a class ID, so it is a template argument; kConfigured and
// kDerived share one C++ type.
template <int32_t ID>
void NewRecord(COrbSwizzler& ref) {
  ref.assign(new Record(ID));
}

void NewSetRecord(COrbSwizzler& ref) { ref.assign(new SetRecord); }

}  // namespace

COrbRecordMember* Record::FMembers =
    COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(RecordMembers(nullptr), nullptr), kConfigured);
COrbRecordMember* SetRecord::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        RecordMembers(new COrbSetMember(OrbOffsetOf(SetRecord, set), kSetTag, "Set")), nullptr),
    kWithSet);

COrbRecordMember* Record::getMembers() const { return FMembers; }

namespace {

// These must stay below the FMembers definitions: statics in one source file are initialised in
// order of definition.
COrbMetaSwizzler gConfigured(new COrbMetaClass(kConfigured, kOrbPersistClassID, "Configured", &Record::FMembers,
                                               &NewRecord<kConfigured>, nullptr, false));
COrbMetaSwizzler gDerived(new COrbMetaClass(kDerived, kConfigured, "Derived", &Record::FMembers,
                                            &NewRecord<kDerived>, nullptr, false));
COrbMetaSwizzler gWithSet(new COrbMetaClass(kWithSet, kConfigured, "WithSet", &SetRecord::FMembers,
                                            &NewSetRecord, nullptr, false));

}  // namespace

// The whole of n is in the first field, so GuidOf(1) and GuidOf(257) differ although both end in
// byte 1.
GUID GuidOf(uint32_t n) { return GUID{n, 0x0c09, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}}; }

EOrbGuid EngineGuid(const GUID& guid) {
  EOrbGuid value;
  std::memcpy(value.fBytes, &guid, sizeof guid);
  return value;
}

// Gives the all-zero GUID when the record has no identifier value.
GUID IdentifierOf(const COrbPersistBase* record) {
  EOrbGuid value;
  GUID guid{};
  if (record->getValue(kIdentifierTag, kOrbGuidType, &value)) std::memcpy(&guid, value.fBytes, sizeof guid);
  return guid;
}

void RecordDatabaseTest::SetUp() {
  COrbMetaClassBase::SortMetaClasses();
  path = cfxtest::TestDir() + "/records.db";
  open();
}

void RecordDatabaseTest::TearDown() {
  // A test may already have closed the database itself.
  if (db && db->isOpen()) db->close();
  db.clear();
  EXPECT_EQ(Record::live, 0) << "records still referenced";
}

void RecordDatabaseTest::open() {
  db.assign(new COrbDatabaseBase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);
}

void RecordDatabaseTest::commit() { ASSERT_TRUE(db->commit(0, false)); }

void RecordDatabaseTest::commitAndReopen() {
  commit();
  ASSERT_EQ(db->close(), 0);
  open();
}

TOrbSwizzler<Record> RecordDatabaseTest::add(int32_t classID) {
  COrbSwizzler made;
  COrbPersistBase::GetByClassID(made, classID, db);
  TOrbSwizzler<Record> record(static_cast<Record*>(made.getObject()));
  // Set before addObject, so the record is stored with its identifier already in place.
  record->identifier = EngineGuid(GuidOf(nextGuid++));
  db->addObject(record, true, nullptr);
  return record;
}

TOrbSwizzler<Record> RecordDatabaseTest::byID(int32_t id) {
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db, kConfigured, id, true, 0);
  return TOrbSwizzler<Record>(static_cast<Record*>(found.getObject()));
}

std::vector<int32_t> RecordDatabaseTest::allIDs() {
  const COrbSelect select(kConfigured, true, nullptr, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbIteratorBase> it;
  db->getIterator(it, select, true, -1, false);
  std::vector<int32_t> out;
  TOrbSwizzler<COrbPersistBase> object;
  for (it->currentObject(object); object; it->nextObject(object)) out.push_back(object->getID());
  return out;
}

void RecordDatabaseTest::SetText(Record* record, const wchar_t* text) {
  EOrbUnicode value;
  value.setText(text);
  ASSERT_TRUE(record->setValue(kTextTag, kOrbBlobUnicodeType, &value));
}

void RecordDatabaseTest::SetIDs(Record* record, const std::vector<int32_t>& ids) {
  EOrbBlob value;
  // Four bytes for each ID, so three IDs make a blob of 12 bytes; IDsOf divides by the same four.
  value.createBlob(ids.data(), static_cast<int32_t>(ids.size() * 4));
  // For a blob, setValue is given the address of a pointer to it, unlike the text value in
  // SetText.
  EOrbBlob* slot = &value;
  ASSERT_TRUE(record->setValue(kIDsTag, kOrbBlobType, &slot));
}

std::vector<int32_t> RecordDatabaseTest::IDsOf(Record* record) {
  const int32_t length = record->ids.getLength();
  std::vector<int32_t> out(static_cast<size_t>(length / 4));
  if (!out.empty()) record->ids.getBlobChunk(0, length, out.data());
  return out;
}

}  // namespace orbrecord

