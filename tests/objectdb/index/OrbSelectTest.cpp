// Selections: construction, the stored form with and without key, and the member.
#include <gtest/gtest.h>

#include "objectdb/file/OrbIOState.h"
#include "objectdb/index/OrbSelectMember.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/index/OrbTypePolicy.h"
#include "objectdb/index/OrbTypeMember.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

constexpr uint32_t kAttr = 0x5AC00001;
constexpr int32_t kClass = int32_t(0x81000010u);

// The tag defaults to kAttr; passing kOrbSystemTag instead makes the untagged key of the
// stored-form cases.
TOrbSwizzler<COrbKey> LongKey(int32_t value, uint32_t tag = kAttr) {
  return TOrbSwizzler<COrbKey>(new TOrbTypeKey<POrbLongType>(tag, value));
}

struct Holder {
  COrbSelect select{COrbSelect::kRootClassID, true, nullptr, static_cast<const COrbOrder*>(nullptr)};
  int32_t after = 0;
};

// Writes with `write`, then reads back with `read` from a file stream.
template <class W, class R>
Bytes RoundTrip(const char* name, W write, R read) {
  std::string path = PathIn(name);
  CountingFileStream stream;
  // The file is given 256 bytes of 0xEE to begin with, so that a byte the writer leaves alone does
  // not look like a zero it wrote.
  OpenOn(stream, path, Bytes(256, 0xEE));
  {
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    write(&stream);
  }
  // ReadFile goes by path, so whatever the stream still buffers has to reach the file first.
  stream.flush(false);
  Bytes file = ReadFile(path);
  {
    // Reading starts at mark 0 again, where the write started.
    COrbIOFocus focus(&stream, 0, kOrbIORead);
    focus.enter();
    read(&stream);
  }
  stream.close();
  return file;
}

}  // namespace

TEST(OrbSelect, ConstructorsAndKeyCopies) {
  COrbSelect system(kClass, false, nullptr, kOrbSystemTag);
  ASSERT_EQ(system.getOrder().getCount(), 1);
  EXPECT_EQ(system.getOrder().getTag(0), kOrbSystemTag);

  TOrbSwizzler<COrbKey> key = LongKey(7);
  // The cast picks the overload taking an order pointer; a null order gives an empty order,
  // whereas the tag overload above gives an order of one tag.
  COrbSelect withKey(kClass, true, key, static_cast<const COrbOrder*>(nullptr));
  EXPECT_EQ(withKey.getOrder().getCount(), 0);
  // One use is the local reference and one the select's, so the constructor shares the key and
  // does not copy it.
  EXPECT_EQ(key->getUseCount(), 2);
  // The second argument decides about the key: false shares the same object, true makes a new one
  // with an equal value.
  COrbSelect shared(withKey, false);
  EXPECT_EQ(shared.getKey(), key.getObject());
  COrbSelect cloned(withKey, true);
  ASSERT_NE(cloned.getKey(), nullptr);
  EXPECT_NE(cloned.getKey(), key.getObject());
  EXPECT_EQ(*static_cast<const int32_t*>(cloned.getKey()->getValuePtr(0)), 7);
  EXPECT_TRUE(cloned.isDeep());
  EXPECT_EQ(cloned.getClassID(), kClass);
}

TEST(OrbSelect, StoredFormReadsBackWithAndWithoutKey) {
  COrbOrder order;
  order.addTag(kAttr);
  COrbSelect plain(kClass, true, nullptr, &order);
  // Depth, class, order and key all start out different from those of `plain`, so each check below
  // can tell a field that was read from one that was not.
  COrbSelect back(0, false, LongKey(9), static_cast<const COrbOrder*>(nullptr));
  Bytes file = RoundTrip("plain", [&](COrbStream* s) { plain.writeObject(s, 0xECC00001); },
                         [&](COrbStream* s) { back.readObject(s, 0xECC00001); });
  // FF is deep, then class 0x81000010, an order count of 1 with its tag 0x5AC00001, and 0x00C00000
  // where a key's tag would stand: 1 + 4 + 2 + 4 + 4 = 15 bytes.
  EXPECT_EQ(Prefix(file, 15), "FF 81 00 00 10 00 01 5A C0 00 01 00 C0 00 00");
  EXPECT_EQ(plain.getFileLength(nullptr), 9 + 4 + 16);
  EXPECT_TRUE(back.isDeep());
  EXPECT_EQ(back.getClassID(), kClass);
  EXPECT_EQ(back.getOrder(), order);
  ASSERT_NE(back.getKey(), nullptr);  // a stored no-key leaves the key in place
  EXPECT_EQ(*static_cast<const int32_t*>(back.getKey()->getValuePtr(0)), 9);

  struct Case {
    const char* name;
    TOrbSwizzler<COrbKey> key;
    // The four bytes that follow the empty order: the key's own tag, or a fixed marker when the
    // key carries the system tag.
    const char* marker;
  };
  const Case cases[] = {
      {"tagged key", LongKey(7), "5A C0 00 01"},
      {"untagged key", LongKey(7, kOrbSystemTag), "E8 C0 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COrbSelect keyed(kClass, false, c.key, static_cast<const COrbOrder*>(nullptr));
    COrbSelect read(0, true, nullptr, static_cast<const COrbOrder*>(nullptr));
    int32_t after = 0;
    file = RoundTrip("keyed", [&](COrbStream* s) {
      keyed.writeObject(s, 0xECC00001);
      // A Long right behind the select shows that reading consumed exactly what writing produced;
      // one byte more or less would spoil its value.
      s->writeLong(0x01020304, kOrbSystemTag);
    }, [&](COrbStream* s) {
      read.readObject(s, 0xECC00001);
      after = s->readLong(kOrbSystemTag);
    });
    EXPECT_EQ(Prefix(file, 11), std::string("00 81 00 00 10 00 00 ") + c.marker);
    EXPECT_EQ(after, 0x01020304);
    ASSERT_NE(read.getKey(), nullptr);
    EXPECT_EQ(*static_cast<const int32_t*>(read.getKey()->getValuePtr(0)), 7);
  }
}

TEST(OrbSelectMember, ValuesDefaultsAndAFieldlessMember) {
  COrbMember* made = COrbMember::GetByDataType(kOrbSelectDataType, OrbOffsetOf(Holder, select),
                                               0xECC00001, "Select");
  std::unique_ptr<COrbMember> member(made);
  ASSERT_NE(dynamic_cast<COrbSelectMember*>(made), nullptr);

  Holder holder;
  holder.select.setClassID(kClass);
  // Class 1 and an order of one tag are both replaced by getValue, which shows that the whole
  // select is copied out and not just the class.
  COrbSelect out(1, false, nullptr, kAttr);
  int32_t untouched = 5;
  // A request for a Long is refused and leaves the destination as it was.
  EXPECT_FALSE(member->getValue(&holder, kOrbLongType, &untouched));
  EXPECT_EQ(untouched, 5);
  EXPECT_TRUE(member->getValue(&holder, kOrbSelectType, &out));
  EXPECT_EQ(out.getClassID(), kClass);
  EXPECT_EQ(out.getOrder().getCount(), 0);
  // Equality is false even for a holder against itself, so this result says nothing about a
  // difference in the values.
  EXPECT_FALSE(member->isEqual(&holder, &holder));
  member->resetValue(&holder, nullptr);
  EXPECT_EQ(holder.select.getClassID(), COrbSelect::kRootClassID);

  // Offset -1 stands for a member without a field in the object. It still writes an 11-byte select
  // and reads past it, which keeps the member stored after it in place.
  COrbSelectMember fieldless(-1, 0xECC00001, "Gone");
  TOrbTypeMember<POrbLongType> after(OrbOffsetOf(Holder, after), 0x5AC00002, "After");
  Holder read;
  holder.after = 0x01020304;
  Bytes file = RoundTrip("fieldless", [&](COrbStream* s) {
    fieldless.writeObject(&holder, s);
    after.writeObject(&holder, s);
  }, [&](COrbStream* s) {
    fieldless.readObject(&read, s, nullptr);
    after.readObject(&read, s, nullptr);
  });
  // The select takes FF, 0x80000000, an empty order and the no-key marker; the Long 0x01020304
  // begins at byte 11.
  EXPECT_EQ(Prefix(file, 15), "FF 80 00 00 00 00 00 00 C0 00 00 01 02 03 04");
  EXPECT_EQ(read.after, 0x01020304);
}
