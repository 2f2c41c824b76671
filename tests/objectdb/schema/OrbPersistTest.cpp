// Counted objects, the persistent-object base, gates and object I/O.
#include <gtest/gtest.h>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// Each test gets a fresh database. The swizzlers are locals of the test body and let go before
// TearDown runs, so an object still live there means that some reference was taken and not given
// back. The database is a member and outlasts them, which the objects need because it is their
// parent.
class PersistTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(CountedObject::live, 0) << "unbalanced references"; }

  // A new object held by ref whose parent is the database.
  CountedObject* make(TOrbSwizzler<CountedObject>& ref) {
    // The swizzler holds the only reference; the returned pointer is borrowed and dies with it.
    ref.assign(new CountedObject);
    ref->setParent(&db);
    return ref;
  }
  // A stored, committed, clean object.
  CountedObject* stored(TOrbSwizzler<CountedObject>& ref) {
    make(ref)->add(&db);
    ref->commit(&db.stream, false, false, false);
    // The calls made by add and commit are dropped, so a test sees only those it causes itself.
    db.calls.clear();
    return ref;
  }

  TestDatabase db;
};

}  // namespace

TEST_F(PersistTest, NewObjectState) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = make(ref);
  EXPECT_EQ(object->getFlags(), 0xC020);
  EXPECT_EQ(object->getVersion(), 1u);
  EXPECT_EQ(object->getMark(), 0u);
  EXPECT_EQ(object->getID(), 0);
  // Two different counts: getUseCnt is 0 for a new object, while getUseCount counts the references
  // held in memory.
  EXPECT_EQ(object->getUseCnt(), 0);
  EXPECT_EQ(object->getUseCount(), 1);  // the test's reference
  EXPECT_EQ(object->getClassID(), kOrbPersistClassID);
}

TEST_F(PersistTest, SwizzlerAssignOfTheHeldObjectKeepsItsCount) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = make(ref);
  // Releasing the old object before taking the new one would destroy it here, as this is its only
  // reference. The count has to stay at 1.
  ref.assign(object);
  EXPECT_EQ(object->getUseCount(), 1);
  COrbSwizzler other(ref);
  EXPECT_EQ(object->getUseCount(), 2);
  other.clear();
  ref.clear();
  EXPECT_EQ(CountedObject::live, 0);
}

TEST_F(PersistTest, SetDirtyOnUnstoredObjectsAcceptsOnlyOddLevels) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = make(ref);
  // An even level on an unstored object is ignored, and the database hears nothing of it.
  object->setDirty(2, nullptr);
  EXPECT_TRUE(db.calls.empty());
  object->setDirty(1, nullptr);
  EXPECT_EQ(db.calls, std::vector<std::string>{"changed 1"});
  object->setDirty(1, nullptr);  // already at that level
  EXPECT_EQ(db.calls.size(), 1u);
}

TEST_F(PersistTest, AddCommitAndReadBackGiveTheExactRecord) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = make(ref);
  object->add(&db);
  EXPECT_EQ(object->getMark(), 256u);
  EXPECT_EQ(object->getID(), 1);
  EXPECT_EQ(object->getDirtyLevel(), 1);

  // The result tells whether the record moved, not whether it was written: the bytes are written
  // here and it is still false.
  EXPECT_FALSE(object->commit(&db.stream, false, false, false));
  EXPECT_EQ(object->getDirtyLevel(), 0);
  // Flags as they were while written (busy, dirty level 1), then the version;
  // reading drops the busy and dirty bits again.
  EXPECT_EQ(ToHex(db.bytesAt(256, 6)), ToHex(Hex("C2 21 00 00 00 01")));

  TOrbSwizzler<CountedObject> copy;
  // The mark is set by hand to tell the read where the record is. Flags and version get wrong
  // values first, so that anything the read fails to overwrite shows.
  make(copy)->setMark(256);
  copy->setFlags(0x0FFF);
  copy->setVersion(7);
  db.stream.readObject(copy, kOrbObjectTag);
  // Worked through: 0xC221 & 0xF9C0 is 0xC000, and with 0x0020 that gives 0xC020.
  EXPECT_EQ(copy->getFlags(), 0xC020);  // stored word & 0xF9C0 | 0x0020
  EXPECT_EQ(copy->getVersion(), 1u);
  EXPECT_TRUE(COrbPersistBase::IsLeaf(&db.stream, 256));
}

TEST_F(PersistTest, RecordLengthFollowsTheFormat) {
  CountedObject object;
  TestDatabase plain("plain.db", false);
  // Two bytes of flags and four of version; the plain format has the flags only.
  EXPECT_EQ(object.getFileLength(db.getOutputFormat()), 6);
  EXPECT_EQ(object.getFileLength(plain.getOutputFormat()), 2);
}

TEST_F(PersistTest, CommitWritesOnlyWhatMustBeWritten) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  // Bytes left over from storing the object are flushed out first, so the list shows only writes
  // that follow.
  db.stream.flush(false);
  db.stream.writes.clear();

  EXPECT_FALSE(object->commit(&db.stream, false, false, false));  // clean, not forced
  object->setBusy(true);
  object->setDirtyBits(2);
  // Forcing does not override busy. The dirty level must stay at 2, or the change would never be
  // written later.
  EXPECT_FALSE(object->commit(&db.stream, true, false, false));  // busy
  EXPECT_EQ(object->getDirtyLevel(), 2);
  // Output is buffered, so the list of writes says nothing until the stream is flushed.
  db.stream.flush(false);
  EXPECT_TRUE(db.stream.writes.empty());

  object->setBusy(false);
  object->commit(&db.stream, false, false, false);
  EXPECT_EQ(object->getDirtyLevel(), 0);
  EXPECT_FALSE(object->isBusy());
  db.stream.flush(false);
  EXPECT_FALSE(db.stream.writes.empty());
}

TEST_F(PersistTest, CompactingCommitMovesTheRecordForward) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  // The test database now offers space at 8, ahead of the record at 256.
  db.spaceBefore = 8;
  EXPECT_FALSE(object->commit(&db.stream, false, true, false)) << "clean: nothing to move";
  object->setDirtyBits(2);
  EXPECT_TRUE(object->commit(&db.stream, false, true, false));
  EXPECT_EQ(object->getMark(), 8u);
  ASSERT_EQ(db.freed.size(), 1u);
  // After the move the old place is given back with its full length, 6 bytes at 256.
  EXPECT_EQ(db.freed[0], std::make_pair(256u, 6));
  // Dirty level 2 this time, hence 0xC222 where a newly added object has 0xC221.
  EXPECT_EQ(ToHex(db.bytesAt(8, 6)), ToHex(Hex("C2 22 00 00 00 01")));
}

TEST_F(PersistTest, AddGivesItsSpaceBackWhenAnErrorFollows) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = make(ref);
  // The ID is asked for after space was taken at 256, so the failure comes when there is something
  // to give back.
  db.failUniqueID = kOrbErrLimit;
  EXPECT_THROW(
      try { object->add(&db); } catch (int32_t code) {
        // EXPECT_THROW checks only the type, so the code is compared here and the exception thrown
        // on.
        EXPECT_EQ(code, kOrbErrLimit);
        throw;
      },
      int32_t);
  // With mark 0 the object counts as unstored again and does not point at space it no longer owns.
  EXPECT_EQ(object->getMark(), 0u);
  ASSERT_EQ(db.freed.size(), 1u);
  EXPECT_EQ(db.freed[0], std::make_pair(256u, 6));
}

TEST_F(PersistTest, RemoveAndRevert) {
  TOrbSwizzler<CountedObject> added;
  make(added)->add(&db);
  EXPECT_FALSE(added->revert(&db));  // added, never written
  EXPECT_EQ(added->getMark(), 0u);

  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  object->remove(&db);
  EXPECT_EQ(object->getMark(), 0u);
  EXPECT_EQ(object->getDirtyLevel(), 3);
  EXPECT_FALSE(object->isBusy());
  // The first object took 256, and its 6 bytes use up 8, so the second record is at 264.
  EXPECT_EQ(db.freed.back(), std::make_pair(256u + 8u, 6));
}

TEST_F(PersistTest, RevertOfAHeldObjectRereadsTheStoredImage) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  // The second reference decides the outcome: with two holders revert reads the record again, with
  // one it does not.
  TOrbSwizzler<CountedObject> second(object);
  {
    COrbPersistGate gate(object, kOrbWriteGate);
    object->setVersion(9);
  }
  EXPECT_EQ(object->getDirtyLevel(), 2);
  EXPECT_TRUE(object->revert(&db));
  // Version 9 existed only in memory; the stored image still has 1.
  EXPECT_EQ(object->getVersion(), 1u);
  EXPECT_EQ(object->getDirtyLevel(), 0);
  EXPECT_EQ(object->getUseCount(), 2);

  // Held only once: not re-read, the dirty bits go.
  second.clear();
  object->setDirtyBits(2);
  object->setVersion(9);
  EXPECT_FALSE(object->revert(&db));
  // The result is false and the object keeps the changed version, so its contents no longer match
  // the record.
  EXPECT_EQ(object->getVersion(), 9u);
}

TEST_F(PersistTest, WriteGateJournalsOnceAndRestoresBusy) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  {
    COrbPersistGate gate(object, kOrbWriteGate);
    EXPECT_TRUE(object->isBusy());
    EXPECT_EQ(object->getDirtyLevel(), 2);
    // The object is already busy when this gate opens, so closing it must leave the flag to the
    // outer gate.
    COrbPersistGate inner(object, kOrbWriteGate);
    inner.unlock();
    EXPECT_TRUE(object->isBusy()) << "the inner gate found it busy";
  }
  EXPECT_FALSE(object->isBusy());
  // Two write gates on the same object leave one journal entry.
  EXPECT_EQ(db.journaled.size(), 1u);

  // A read gate journals nothing; a write gate journals a temporary object too,
  // whose flag may be committed.
  object->setDirtyBits(0);
  object->setTemporary(true);
  // Cleared once more after setTemporary, so the gates below start from a clean object whatever
  // that call did to the level.
  object->setDirtyBits(0);
  db.journaled.clear();
  { COrbPersistGate gate(object, kOrbReadGate); }
  EXPECT_TRUE(db.journaled.empty());
  { COrbPersistGate gate(object, kOrbWriteGate); }
  EXPECT_EQ(db.journaled.size(), 1u);
}

TEST_F(PersistTest, GateEndsOnAnErrorPath) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  try {
    // No unlock is called: leaving the try block destroys the gate, and that alone has to clear
    // busy.
    COrbPersistGate gate(object, kOrbWriteGate);
    throw int32_t(kOrbErrBadData);
  } catch (int32_t) {
  }
  EXPECT_FALSE(object->isBusy());
}

TEST_F(PersistTest, SetIDOfAStoredObject) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  // Setting the ID it already has does nothing. A new ID takes the object out first and then adds
  // it again, in that order.
  object->setID(object->getID());
  EXPECT_TRUE(db.calls.empty());
  object->setID(40);
  EXPECT_EQ(object->getID(), 40);
  EXPECT_EQ(db.calls, (std::vector<std::string>{"remove+use", "add+use"}));
}

TEST_F(PersistTest, UsesWithTheBaseCountsNeverRemove) {
  TOrbSwizzler<CountedObject> ref;
  CountedObject* object = stored(ref);
  // The use count is 0 already, and the object still must not be removed from the database.
  object->removeUse(&db);
  EXPECT_TRUE(db.calls.empty());

  TOrbSwizzler<CountedObject> fresh;
  make(fresh)->addUse(&db);  // an unstored object with no use is added
  // The list was empty up to here, so its first entry comes from addUse.
  EXPECT_EQ(db.calls.front(), "add");
  EXPECT_NE(fresh->getMark(), 0u);
}
