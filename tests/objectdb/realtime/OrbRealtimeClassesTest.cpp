// The classes only the real-time build carries: the library manager and entry point,
// the name key, the ignore member and the head that knows its owner.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbStream.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbPool.h"
#include "objectdb/realtime/OrbDllMgr.h"
#include "objectdb/realtime/OrbHeadVeryHeavy.h"
#include "objectdb/realtime/OrbIgnoreMember.h"
#include "objectdb/realtime/OrbNameKey.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/objectdb/OrbFileDatabase.h"
#include "tests/objectdb/realtime/RealtimeTestDir.h"

namespace {

using orbrt::TestDir;

TEST(OrbDllMgr, TeardownKeepsTheEnvironmentWhileADatabaseIsOpen) {
  TestDir dir;
  ASSERT_NE(gOrbDllMgr, nullptr) << "the entry point made the manager at load";
  TOrbSwizzler<COrbDatabaseBase> db(new orbtest::FileDatabase);
  db->setFileSpec(COrbString(dir.path("open.cfx").c_str()));
  ASSERT_EQ(db->create(), 0);
  ASSERT_EQ(db->open(kOrbPermReadWrite, true), 0);
  // Deleting a manager runs the teardown without unloading the library. The open database must
  // keep the environment alive here.
  delete new COrbDllMgr;
  EXPECT_NE(COrbEnvironment::FEnvironment, nullptr);
  // The database has to be closed and its reference dropped before the second teardown, which
  // otherwise would again leave the environment in place.
  db->close();
  db.clear();
  delete new COrbDllMgr;
  EXPECT_EQ(COrbEnvironment::FEnvironment, nullptr);
  // Asking for the environment makes a new one after the teardown, so the process can go on using
  // the library.
  EXPECT_NE(COrbEnvironment::GetEnvironment(), nullptr);
}

// A second copy of the library is a module of its own: loading it runs its attach
// (its manager made), freeing it its detach.
TEST(OrbDllMgr, LoadingAndFreeingTheLibraryRunAttachAndDetach) {
  TestDir dir;
  // The extra byte leaves room for a terminator beyond the MAX_PATH characters the call may fill.
  // The string below is built from the returned length and does not rely on it.
  char self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string library(self, n);
  // The library is looked for beside the test program: everything up to and including the last
  // separator is kept and the file name replaced.
  library = library.substr(0, library.find_last_of("\\/") + 1) + "cfxdb.dll";
  // The copy needs a path and name of its own, because Windows answers a second load of a module
  // already in the process with the same handle and runs no attach.
  const std::string copy = dir.path("cfxdbcopy.dll");
  ASSERT_TRUE(::CopyFileA(library.c_str(), copy.c_str(), FALSE));
  const HMODULE module = ::LoadLibraryA(copy.c_str());
  ASSERT_NE(module, nullptr) << ::GetLastError();
  // For an exported variable GetProcAddress gives the address of the variable itself, hence the
  // pointer to a pointer and the dereference in the checks.
  auto* manager = reinterpret_cast<COrbDllMgr**>(::GetProcAddress(module, "gOrbDllMgr"));
  // The export is found by its mangled C++ name, in which 15 and 12 are the lengths of the two
  // names that follow. Renaming the class or the member changes this string, and the lookup would
  // then give null.
  auto* environment = reinterpret_cast<COrbEnvironment**>(::GetProcAddress(module, "_ZN15COrbEnvironment12FEnvironmentE"));
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(environment, nullptr);
  EXPECT_NE(*manager, nullptr);
  EXPECT_NE(*environment, nullptr);
  EXPECT_NE(*environment, COrbEnvironment::FEnvironment) << "the copy has its own";
  // Freeing comes last, since the two pointers lead into the copy's own memory and must not be
  // followed once it is unloaded.
  EXPECT_TRUE(::FreeLibrary(module));
}

TEST(OrbNameKey, KeysOnTheNameTagFromThePool) {
  COrbNameKey named(COrbString("Device 1"));
  EXPECT_EQ(named.getTag(), 0x9CC06E6Du);
  COrbString name;
  named.getName(name);
  EXPECT_STREQ(name.c_str(), "Device 1");

  // getAnother gives a key with the same tag and an empty text, while clone below carries the text
  // along.
  TOrbSwizzler<COrbKey> another(named.getAnother());
  ASSERT_TRUE(another.isSet());
  EXPECT_EQ(another->getTag(), 0x9CC06E6Du);
  EXPECT_STREQ(static_cast<COrbNameKey*>(another.getObject())->text(), "");

  TOrbSwizzler<COrbKey> clone(named.clone());
  ASSERT_TRUE(clone.isSet());
  EXPECT_STREQ(static_cast<COrbNameKey*>(clone.getObject())->text(), "Device 1");

  COrbSwizzler out;
  // The new key is handed to the reference and also returned as a plain pointer for direct use.
  // The reference holds it, so the test does not delete it.
  COrbNameKey* made = COrbNameKey::New(out);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(out.getObject(), made);
  made->setName(COrbString("Scale"));
  COrbNameKey copy(COrbString("x"));
  // Assignment replaces the text "x", and the name read back must be the one set through the
  // pointer.
  copy = *made;
  copy.getName(name);
  EXPECT_STREQ(name.c_str(), "Scale");
}

// With a pool that gives no block every way to a new key answers null, New clears
// its reference, and no block is taken; blocks the pool keeps still go out.
TEST(OrbNameKey, APoolThatGivesNoBlockAnswersNull) {
  // Being static, the counter can be used by the gate's lambda without a capture.
  static int asked = 0;
  struct Open {
    // The gate applies beyond this test, so the destructor takes it away on every way out,
    // including the early return of a failed ASSERT.
    ~Open() { COrbPoolBase::SetBlockGate(nullptr); }
  } open;
  COrbPoolBase& pool = TOrbKey<POrbNativeStringType>::FPool();
  const COrbNameKey named(COrbString("Device 1"));
  // This key is made while the pool still gives blocks. It serves as the old content that New has
  // to clear later.
  COrbSwizzler out(named.clone());
  ASSERT_TRUE(out.isSet());
  // Blocks kept from earlier keys would be handed out without asking the gate, so the pool is
  // emptied first.
  pool.clear();
  COrbPoolBase::SetBlockGate([](uint32_t) {
    ++asked;
    return false;
  });
  EXPECT_EQ(named.clone(), nullptr);
  EXPECT_EQ(named.getAnother(), nullptr);
  // New tries for a block before it lets go of the old key. Were the order reversed, the released
  // block would return to the pool and the call would succeed instead of asking the gate a third
  // time.
  EXPECT_EQ(COrbNameKey::New(out), nullptr);
  EXPECT_FALSE(out.isSet()) << "the key from before is not left in its place";
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(gLastError, kOrbErrNoMemory);
  // The released key's block is kept and goes out again without the heap.
  EXPECT_EQ(pool.getCount(), 1);
  // The block released by out is reused here, so the gate's count stays at 3 and the pool's count
  // goes from 1 back to 0.
  TOrbSwizzler<COrbKey> again(named.clone());
  ASSERT_TRUE(again.isSet());
  EXPECT_STREQ(static_cast<COrbNameKey*>(again.getObject())->text(), "Device 1");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(pool.getCount(), 0);
}

// The base stream's forms over a byte vector.
class MemoryStream : public COrbStream {
 public:
  std::vector<unsigned char> bytes;
  // Reading and writing share this one position, so a test sets it back to 0 before it reads what
  // it has just written.
  uint32_t mark = 0;
  int32_t getClassID() const override { return 0; }
  uint32_t getMark() const override { return mark; }
  void setMark(uint32_t m) override { mark = m; }
  void readChunk(void* buffer, int32_t length, uint32_t) override {
    // The bytes from the mark onward must already be there, since a read does not extend the
    // vector.
    std::memcpy(buffer, bytes.data() + mark, size_t(length));
    mark += uint32_t(length);
  }
  void writeChunk(const void* source, int32_t length, uint32_t) override {
    // The vector grows only when a write passes its end: at mark 4 with 4 bytes held, a write of 4
    // makes it 8, while a write over existing bytes keeps the size.
    if (bytes.size() < mark + size_t(length)) bytes.resize(mark + size_t(length));
    std::memcpy(bytes.data() + mark, source, size_t(length));
    mark += uint32_t(length);
  }
};

struct Record {
  int32_t kept;
  int32_t dropped;
};

TEST(OrbIgnoreMember, ConsumesTheStoredFieldAndStoresTheDefaultNeverAnotherObjectsValue) {
  COrbIgnoreMember ignore(new TOrbTypeMember<POrbLongType>(int32_t(offsetof(Record, dropped)), 0x5AC06470, "Dropped"));
  MemoryStream stream;
  // Two values are laid down so that the second shows where the reading goes on: after the ignored
  // field takes 4 bytes, the 77 must come next.
  stream.writeLong(0x11223344, 0x5AC06470);
  stream.writeLong(77, 0x5AC06471);
  stream.setMark(0);
  // The -1 differs from the stored 0x11223344, so a value that slipped through into the object
  // would be seen.
  Record a{1, -1};
  ignore.readObject(&a, &stream, nullptr);
  EXPECT_EQ(stream.getMark(), 4u) << "the stored bytes are consumed";
  EXPECT_EQ(stream.readLong(0x5AC06471), 77);
  EXPECT_EQ(a.dropped, -1) << "the object is not touched";

  // The 99 is a third distinct value. The written bytes can thus be told apart as the default 0,
  // the value read earlier or this object's own.
  Record b{2, 99};
  MemoryStream out;
  ignore.writeObject(&b, &out);
  ASSERT_EQ(out.bytes.size(), 4u);
  out.setMark(0);
  EXPECT_EQ(out.readLong(0x5AC06470), 0) << "the default, not A's value read before nor B's own";
  // The ignored field still counts with its full length, which keeps the size of the record in
  // step with the bytes written.
  EXPECT_EQ(ignore.getFileLength(&b, nullptr), 4);
}

// A fixed field of `size` bytes whose stored form is its bytes.
class WideField : public COrbMember {
 public:
  WideField(int32_t offset, int32_t size) : COrbMember(offset, 0x5AC06472, "Wide"), fSize(size) {}
  // The getters for a default refuse, so in this class resetValue is the one method that supplies
  // one: a run of zero bytes.
  bool getDefaultValue(uint8_t, void*) const override { return false; }
  const void* getDefaultValuePtr() const override { return nullptr; }
  int32_t getFileLength(const void*, const COrbFormat*) const override { return fSize; }
  bool getValue(const void*, uint8_t, void*) const override { return false; }
  void* getValuePtr(const void*, uint8_t) override { return nullptr; }
  bool setValue(void*, uint8_t, const void*) override { return false; }
  void update(void*, COrbParent*, const COrbPersistBase*) override {}
  void resetValue(void* data, COrbParent*) override { std::memset(static_cast<char*>(data) + getOffset(), 0, size_t(fSize)); }
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override {
    // The bytes go to data plus the offset, so the scratch record must have room for the field at
    // that place.
    stream->readChunk(static_cast<char*>(data) + getOffset(), fSize, 0);
  }
  void writeObject(const void* data, COrbStream* stream) override {
    stream->writeChunk(static_cast<const char*>(data) + getOffset(), fSize, 0);
  }

 private:
  int32_t fSize;
};

// A field that fits the scratch record is consumed and stored as its default; one
// larger than it is refused before a byte is written (under the address
// sanitizer an overrun would end the test).
TEST(OrbIgnoreMember, AFieldLargerThanTheScratchIsRefused) {
  // The limit is tried exactly at kMaxField and one byte above it. The last case has a small field
  // but a negative offset, which would put it in front of the scratch record, so it is refused as
  // well.
  struct Case {
    int32_t offset, size;
    bool fits;
  } cases[] = {{8, COrbIgnoreMember::kMaxField, true}, {8, COrbIgnoreMember::kMaxField + 1, false},
               {0, 64 * 1024, false}, {-4, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    COrbIgnoreMember ignore(new WideField(c.offset, c.size));
    MemoryStream stream;
    // The stored bytes are 0x5A, so a zero found after them can only come from the default that
    // was written.
    stream.bytes.assign(size_t(c.size < 0 ? 0 : c.size), 0x5A);
    char object[16] = {};
    int32_t raised = 0;
    try {
      // When the field does not fit, this read already throws and the write below is not reached.
      ignore.readObject(object, &stream, nullptr);
      ignore.writeObject(object, &stream);
    } catch (int32_t code) {
      raised = code;
    }
    EXPECT_EQ(raised, c.fits ? 0 : kOrbErrLimit);
    if (c.fits) {
      // The read leaves the mark at the end of the stored bytes, so the default is appended there
      // and the length doubles.
      EXPECT_EQ(stream.bytes.size(), size_t(2 * c.size)) << "read, then the default written after it";
      EXPECT_EQ(stream.bytes[size_t(c.size)], 0);
    } else {
      EXPECT_EQ(stream.getMark(), 0u) << "nothing was read";
    }
  }
}

// An owner that counts what reaches it.
class Owner : public COrbParent {
 public:
  COrbDatabase* getDatabase() const override { return nullptr; }
  int32_t getMultiSemaphore() const override { return 0; }
  bool isPermanent() const override { return true; }
  // The level alone is recorded, one entry for each call, so the list shows both how often the
  // owner was marked and with what.
  void setDirty(uint8_t level, COrbDatabase*) override { levels.push_back(level); }
  std::vector<uint8_t> levels;
};

TEST(EOrbHeadVeryHeavy, MarksItsOwnerDirtyAndIsInertWithoutOne) {
  EOrbHeadVeryHeavy orphan;
  EXPECT_EQ(orphan.getContainer(), nullptr);
  EXPECT_EQ(orphan.getDatabase(), nullptr);
  orphan.setDirty(2);  // nothing to mark, nothing fails

  TOrbSwizzler<Owner> owner(new Owner);
  // The head is given a plain pointer. The owner is declared before it and so is destroyed after
  // it.
  EOrbHeadVeryHeavy head(owner.getObject(), 0x1234);
  EXPECT_EQ(head.getClassID(), 0x1234);
  EXPECT_EQ(head.getContainer(), owner.getObject());
  head.setDirty(3);
  // One entry holding 3 means that the level was passed on unchanged and exactly once.
  EXPECT_EQ(owner->levels, std::vector<uint8_t>{3});
}

// The records at each position, as the list holds them; nothing outside it.
TEST(COrbMetaClassBase, TheIndexRecordAtAPosition) {
  constexpr int32_t kOwner = 0x7C01;
  constexpr int32_t kShared = 0x7C00;
  const uint32_t numberTag = OrbMakeTag(kOrbLongDataType, 0x6E6D);
  const uint32_t nameTag = OrbMakeTag(kOrbLongDataType, 0x6E61);
  const uint32_t indexID = uint32_t(OrbTypedIndexID(kOrbLongType));
  COrbMetaSwizzler meta(new COrbMetaClass(kOwner, kOrbPersistClassID, "IndexRecords", nullptr, nullptr, nullptr, false));
  COrbOrder byNumber;
  byNumber.addTag(numberTag);
  COrbOrder byName;
  byName.addTag(nameTag);
  meta->addIndex(new COrbIndex(indexID, kOwner, 1, byNumber));
  // The second record differs from the first in ID, owner and tag, so an answer taken from the
  // wrong position fails at least one check below.
  meta->addIndex(new COrbIndex(indexID | uint32_t(kOrbHashedIndexBit), kShared, 2, byName));
  const struct {
    uint32_t tag;
    uint32_t indexID;
    int32_t owner;
  } records[] = {{numberTag, indexID, kOwner}, {nameTag, indexID | uint32_t(kOrbHashedIndexBit), kShared}};
  for (const auto& r : records) {
    COrbIndex* record = meta->getIndex(r.tag, r.indexID);
    ASSERT_NE(record, nullptr);
    // The position is asked of the list and not assumed from the order in which the indexes were
    // added.
    const int16_t at = int16_t(meta->getIndexOffset(record));
    EXPECT_EQ(meta->getIndexByOffset(at), record);
    EXPECT_EQ(meta->getIndexClassID(at), r.indexID);
    EXPECT_EQ(meta->getIndexOwnerID(at), r.owner);
    ASSERT_NE(meta->getIndexOrder(at), nullptr);
    EXPECT_EQ(meta->getIndexOrder(at)->getTag(0), r.tag);
  }
  // These are the position before the first, the one just past the last and the largest that the
  // type can hold. The braces need elements of one type, hence the casts to match the count.
  for (const int16_t outside : {int16_t(-1), meta->getIndexCount(), int16_t(0x7FFF)}) {
    SCOPED_TRACE(outside);
    // Positions outside the list answer with null or zero, so a caller can test the result without
    // checking the range first.
    EXPECT_EQ(meta->getIndexByOffset(outside), nullptr);
    EXPECT_EQ(meta->getIndexClassID(outside), 0u);
    EXPECT_EQ(meta->getIndexOrder(outside), nullptr);
    EXPECT_EQ(meta->getIndexOwnerID(outside), 0);
  }
}

}  // namespace
