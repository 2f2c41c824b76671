// Class entries in their stored forms: the exact bytes of the current format, hand-
// built records of each older format, round trips through every format, and counts
// that do not fit the slots.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

// In the stored records below this appears as 00 00 6C 10: numbers go to the file high byte first.
constexpr int32_t kShape = 0x6C10;
constexpr uint32_t kSize = 0x5AC0737A;

// Writes with the entry's stored form for a version, answering the file's bytes.
Bytes Write(EOrbClassEntry& entry, uint32_t version, CountingFileStream& stream, const std::string& path) {
  // The file starts as 512 bytes of 0xEE, so a byte the entry fails to write shows up as EE and
  // can't pass for a stored zero.
  OpenOn(stream, path, Bytes(512, 0xEE));
  stream.setWriteFormat(Format(version));
  {
    // The inner block ends the focus before the flush. The stream stays open on return, so a
    // caller can pass it straight to Read, and must close it afterwards.
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    entry.writeObject(&stream);
  }
  stream.flush(false);
  return ReadFile(path);
}

// Uses the same position 0 as Write, and the read format must name the version the bytes were
// written in. The stream has to be open already and is left open.
void Read(EOrbClassEntry& entry, uint32_t version, CountingFileStream& stream) {
  stream.setReadFormat(Format(version));
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  entry.readObject(&stream);
}

void ReadBytes(EOrbClassEntry& entry, uint32_t version, const Bytes& bytes) {
  CountingFileStream stream;
  OpenOn(stream, PathIn("fixture"), bytes);
  Read(entry, version, stream);
  stream.close();
}

// Fills slot c but leaves indexCount alone, so the caller sets that itself. The order is cleared
// first, so calling this again on a slot still leaves exactly one tag.
void SetSlot(EOrbClassEntry& entry, int32_t c, int32_t indexID, uint32_t mark, int32_t owner, uint32_t tag) {
  entry.indices[c].head.setClassID(indexID);
  entry.indices[c].head.setMark(mark);
  entry.indices[c].ownerID = owner;
  entry.indices[c].order.clear();
  entry.indices[c].order.addTag(tag);
}

}  // namespace

TEST(OrbClassRecord, CurrentFormatExactBytes) {
  EOrbClassEntry entry;
  entry.ID = kShape;
  entry.objectCount = 3;
  entry.addLocation.setID(7);
  entry.subclasses.head.setMark(0x100);
  entry.subclasses.count = 2;
  CountingFileStream stream;
  std::string path = PathIn("entry");
  Bytes file = Write(entry, 0x600, stream, path);
  // The 31 bytes are 17 up to the two locations (4 + 4 + 1 + 4 + 4) and 14 after them (4 + 4 + 4 +
  // 2). The last two are the slot count, so the first slot starts at offset 31.
  EXPECT_EQ(Prefix(file, 31),
            "00 00 6C 10 00 00 00 03 00 00 00 00 00 00 00 00 07 "  // ID, count, flag, locations
            "00 00 01 00 00 00 00 02 00 00 00 00 00 00");          // subclasses, locks, no slots
  // Write opens the stream anew on the same path, so it is closed first.
  stream.close();

  // The owner is stored under its old number: 0x81000093 was 3.
  entry.indexCount = 1;
  SetSlot(entry, 0, int32_t(0x815A0097u), 0x200, int32_t(0x81000093u), 0x5AC10000);
  file = Write(entry, 0x600, stream, path);
  // In stored order: mark 0x200, index ID 0x815A0097, owner 3, then the order with one tag, of
  // which 5A C1 is the high half. The mark comes before the index ID here, while the older records
  // below have the ID first.
  EXPECT_EQ(ToHex(Bytes(file.begin() + 31, file.begin() + 47)),
            "00 00 02 00 81 5A 00 97 00 00 00 03 00 01 5A C1");
  EOrbClassEntry back;
  Read(back, 0x600, stream);
  stream.close();
  EXPECT_EQ(back.ID, kShape);
  EXPECT_EQ(back.addLocation.getID(), 7);
  EXPECT_EQ(back.subclasses.count, 2);
  ASSERT_EQ(back.indexCount, 1);
  // The stored 3 is turned back into the full ID, so the renumbering never shows in a loaded
  // entry.
  EXPECT_EQ(back.indices[0].ownerID, int32_t(0x81000093u));
  EXPECT_EQ(back.indices[0].order, entry.indices[0].order);
  EXPECT_EQ(back.indices[0].useCount, -1);
}

TEST(OrbClassRecord, OlderFormatsFromHandBuiltRecords) {
  struct Case {
    uint32_t version;
    const char* bytes;
    std::function<void(const EOrbClassEntry&)> check;
  };
  // Each slot takes 12 bytes in this format: index ID, mark and one more word. All 8 are stored
  // even when one is used, so the record has 96 bytes of slots whatever the count.
  std::string slots200 = "00 00 00 07 00 00 02 00 00 00 00 00";  // slot 0 of all 8
  for (int i = 0; i < 7; ++i) slots200 += " 00 00 00 00 00 00 00 00 00 00 00 00";
  // A 20-byte header comes before the slots. The string needs a name of its own because the table
  // below keeps only its c_str() pointer, which must stay valid until the loop has run.
  const std::string r200 = "FF 01 01 00 00 00 6C 10 00 00 00 05 00 00 01 00 00 00 00 09 " + slots200;
  const Case cases[] = {
      {0x200, r200.c_str(),
       [](const EOrbClassEntry& e) {
         EXPECT_TRUE(e.temporary);
         EXPECT_EQ(e.subclasses.count, 1);
         EXPECT_EQ(e.objectCount, 5u);
         EXPECT_EQ(e.subclasses.head.getMark(), 0x100u);
         EXPECT_EQ(e.locks.getMark(), 0u);  // read and dropped
         ASSERT_EQ(e.indexCount, 1);
         EXPECT_EQ(e.indices[0].getIndexID(), int32_t(0x815A0097u));  // old 7
         EXPECT_EQ(e.indices[0].head.getMark(), 0x200u);
         // No owner is stored in this format, so the reader makes the entry itself the owner of
         // its slots.
         EXPECT_EQ(e.indices[0].ownerID, kShape);
         EXPECT_EQ(e.indices[0].order.getCount(), 0);
       }},
      {0x300, "00 00 02 00 00 6C 10 00 00 00 01 00 00 00 00 00 00 00 0C "
              "00 00 00 07 00 00 02 00 81 5A 00 A0 00 00 03 00",
       [](const EOrbClassEntry& e) {
         // From this format on the lock mark is kept: the header's last word, 0x0C, arrives here,
         // where 0x200 drops its 9.
         EXPECT_EQ(e.locks.getMark(), 0x0Cu);
         ASSERT_EQ(e.indexCount, 2);
         // Slots are 8 bytes here, index ID and mark, and only the used ones are stored. Slot 0
         // holds the old number 7 and slot 1 a full ID, so one record can mix both kinds.
         EXPECT_EQ(e.indices[1].getIndexID(), int32_t(0x815A00A0u));
         EXPECT_EQ(e.indices[1].head.getMark(), 0x300u);
         EXPECT_EQ(e.indices[1].ownerID, kShape);
       }},
      {0x301, "00 00 01 00 00 6C 10 00 00 00 01 00 00 00 00 00 00 00 00 "
              "81 5A 00 A0 00 00 03 00 00 00 6C 0F",
       [](const EOrbClassEntry& e) {
         ASSERT_EQ(e.indexCount, 1);
         // Slots grow to 12 bytes with the owner as third word, so an index owned by another class
         // keeps 0x6C0F instead of falling back to kShape.
         EXPECT_EQ(e.indices[0].ownerID, 0x6C0F);
         EXPECT_EQ(e.indices[0].order.getCount(), 0);
       }},
      {0x400, "00 00 01 00 00 6C 10 00 00 00 01 00 00 00 00 00 00 00 00 "
              "81 5A 00 A0 00 00 03 00 00 00 6C 0F 5A C0 73 7A",
       [](const EOrbClassEntry& e) {
         ASSERT_EQ(e.indexCount, 1);
         // A fourth word adds a single tag to the slot, which becomes an order of one.
         ASSERT_EQ(e.indices[0].order.getCount(), 1);
         EXPECT_EQ(e.indices[0].order.getTag(0), kSize);
       }},
      {0x501, "00 00 00 00 0B 00 00 00 0D 03 00 00 00 6C 10 00 00 00 01 00 00 00 00 00 00 00 00",
       [](const EOrbClassEntry& e) {
         // The two locations sit right after the first byte, ahead of the subclass count 03 and
         // the slot count 00. The ID therefore starts at offset 11, not 4.
         EXPECT_EQ(e.targetLocation.getID(), 0x0B);
         EXPECT_EQ(e.addLocation.getID(), 0x0D);
         EXPECT_EQ(e.subclasses.count, 3);
         EXPECT_EQ(e.indexCount, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EOrbClassEntry entry;
    Bytes bytes = Hex(c.bytes);
    // Zero padding gives a read that runs past the record bytes to land on, so a wrong length
    // shows as a wrong value in the checks.
    bytes.resize(bytes.size() + 64, 0);
    ReadBytes(entry, c.version, bytes);
    EXPECT_EQ(entry.ID, kShape);
    c.check(entry);
  }
}

TEST(OrbClassRecord, EveryFormatReadsBackWhatItWrites) {
  for (uint32_t version : {0x200u, 0x300u, 0x301u, 0x400u, 0x501u, 0x600u}) {
    SCOPED_TRACE(version);
    EOrbClassEntry entry;
    entry.ID = kShape;
    entry.temporary = true;
    entry.objectCount = 4;
    entry.targetLocation.setID(5);
    entry.subclasses.head.setMark(0x100);
    entry.subclasses.count = 1;
    // A 0x200 read always gives a lock mark of 0, so the entry starts with 0 there and the
    // comparison with entry.locks below holds for every version.
    entry.locks.setMark(version <= 0x200 ? 0 : 0x180);
    entry.indexCount = 2;
    // Both slots belong to the entry itself, because formats before 0x301 can't hold another
    // owner.
    SetSlot(entry, 0, int32_t(0x815A0097u), 0x200, kShape, 0x5AC10000);
    SetSlot(entry, 1, int32_t(0x815A00A0u), 0x300, kShape, kSize);
    CountingFileStream stream;
    Write(entry, version, stream, PathIn("round"));
    EOrbClassEntry back;
    Read(back, version, stream);
    stream.close();
    EXPECT_EQ(back.ID, kShape);
    EXPECT_TRUE(back.temporary);
    EXPECT_EQ(back.objectCount, 4u);
    // The target location is stored only by formats above 0x500. Older ones read back as 0, just
    // as orders come back empty before 0x400.
    EXPECT_EQ(back.targetLocation.getID(), version > 0x500 ? 5 : 0);
    EXPECT_EQ(back.subclasses.head.getMark(), 0x100u);
    EXPECT_EQ(back.locks.getMark(), entry.locks.getMark());
    ASSERT_EQ(back.indexCount, 2);
    EXPECT_EQ(back.indices[1].getIndexID(), int32_t(0x815A00A0u));
    EXPECT_EQ(back.indices[1].head.getMark(), 0x300u);
    EXPECT_EQ(back.indices[1].order.getCount(), version >= 0x400 ? 1 : 0);
    // The file began at 512 bytes, so a greater length would mean that the record ran past them.
    EXPECT_LE(int32_t(stream.getLength()), 512);
  }
}

TEST(OrbClassRecord, SlotCountsBeyondTheSlotsAreBadData) {
  for (uint32_t version : {0x600u, 0x300u}) {
    SCOPED_TRACE(version);
    // Both records claim 9 slots: 0x600 in the last two bytes of its 31-byte header, 0x300 in the
    // third byte of its 19 or so leading bytes.
    const Bytes bytes = version == 0x600 ? Hex("00 00 6C 10 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                               "00 00 00 00 00 00 00 00 00 00 00 00 00 09")
                                         : Hex("00 00 09 00 00 6C 10 00 00 00 00 00 00 00 00 00 00 00 00");
    Bytes padded = bytes;
    padded.resize(512, 0);
    EOrbClassEntry entry;
    try {
      ReadBytes(entry, version, padded);
      ADD_FAILURE() << "no error";
    } catch (int32_t code) {
      EXPECT_EQ(code, kOrbErrBadData);
    }
    // Even after the throw the count must stay within the array, since code that later loops over
    // the slots up to indexCount would otherwise run off its end.
    EXPECT_LE(entry.indexCount, kOrbClassIndexCapacity);
  }
}

TEST(OrbClassRecord, ASharedIndexCannotGoToAFormatWithoutOwners) {
  EOrbClassEntry entry;
  entry.ID = kShape;
  entry.indexCount = 2;
  SetSlot(entry, 0, int32_t(0x815A0097u), 0, kShape, 0x5AC10000);
  // Slot 1 is owned by 0x6C0F, not by kShape. A 0x300 record would read back with kShape as the
  // owner, so the conversion has to refuse rather than lose this.
  SetSlot(entry, 1, int32_t(0x815A00A0u), 0, 0x6C0F, kSize);
  const int32_t before = COrbMetaClassBase::GetObjClassID();
  try {
    entry.convert(Format(0x600).get(), Format(0x300).get(), nullptr);
    ADD_FAILURE() << "no error";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrBadData);
  }
  // This class-wide value must be the same after the refused conversion as before it, so an
  // exception may not leave it changed for later calls.
  EXPECT_EQ(COrbMetaClassBase::GetObjClassID(), before);
  // 0x301 stores owners, so the same entry converts. A throw here is not caught and fails the
  // test.
  entry.convert(Format(0x600).get(), Format(0x301).get(), nullptr);
}

TEST(OrbClassRecord, TheNodeRecordDescribesItsEntries) {
  TOrbSwizzler<COrbClass> node;
  COrbClass::GetOne(node, nullptr);
  EOrbClassEntry& entry = node->entryAt(0);
  entry.ID = kShape;
  entry.objectCount = 7;
  entry.indexCount = 2;
  SetSlot(entry, 1, int32_t(0x815A00A0u), 0x300, 0x6C0F, kSize);
  // The cast gives null if the member under this tag is no list, which the assertion catches
  // before the pointer is used.
  auto* list = dynamic_cast<COrbListMember*>(COrbClass::Members()->getEmbeddedMemberByTag(kOrbEntryListTag));
  ASSERT_NE(list, nullptr);
  uint32_t count = 0;
  int32_t id = 0;
  EXPECT_TRUE(list->getEntryValue(node.getObject(), 0, 0x4E4E636E, kOrbULongType, &count));
  EXPECT_TRUE(list->getEntryValue(node.getObject(), 0, kOrbIdentityTag, kOrbLongType, &id));
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(id, kShape);
  auto* slots = dynamic_cast<COrbListMember*>(
      static_cast<COrbRecordMember*>(list->getEntryMember())->getEmbeddedMemberByTag(0x696E6463));
  ASSERT_NE(slots, nullptr);
  int32_t owner = 0;
  // The slot list is nested in the entry, so the base address passed is the entry's, while the
  // entry list above takes the node's. Index 1 then picks the slot set earlier.
  EXPECT_TRUE(slots->getEntryValue(&entry, 1, 0x5AC26F77, kOrbLongType, &owner));
  EXPECT_EQ(owner, 0x6C0F);
  // The file keeps room for the format's entries per node, each at its longest.
  const auto format = Format(0x600);
  EXPECT_EQ(list->getFileLength(node.getObject(), format.get()), 16 * EOrbClassEntry::GetFileLength(format.get()));
}
