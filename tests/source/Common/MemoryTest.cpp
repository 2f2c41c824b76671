// The allocator, the wide-string helpers, component-record freeing and the
// owning prefixed-string holder.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "source/Common/CcfxAutoWideString.h"
#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxMemory.h"
#include "zk/qal/PrefixedString.h"

namespace {

// A cfxAlloc block of `capacity` characters holding text.
wchar_t* Block(const std::wstring& text, size_t capacity) {
  // Capacity counts characters and includes the terminator, so it must be at least text.size() +
  // 1: the copy below writes that many characters without checking. The tightest case in this file
  // is an empty text in a block of one character.
  auto* block = static_cast<wchar_t*>(cfxAlloc(static_cast<int32_t>(capacity * sizeof(wchar_t))));
  std::wmemcpy(block, text.c_str(), text.size() + 1);
  return block;
}

TEST(Allocator, NegativeSizesGiveNullAndNullIsFreed) {
  EXPECT_EQ(cfxAlloc(-1), nullptr);
  EXPECT_EQ(cfxAlloc(INT32_MIN), nullptr);
  void* block = cfxAlloc(16);
  ASSERT_NE(block, nullptr);
  cfxFree(block);
  cfxFree(cfxAlloc(0));  // whatever malloc(0) gives is freed
  cfxFree(nullptr);
}

TEST(Allocator, DuplicatesAndCopies) {
  wchar_t* copy = nullptr;
  ASSERT_EQ(cfxDuplicateString2(L"text", &copy), S_OK);
  EXPECT_STREQ(copy, L"text");
  cfxFree(copy);
  ASSERT_EQ(cfxDuplicateString2(L"", &copy), S_OK);
  EXPECT_STREQ(copy, L"");
  cfxFree(copy);

  // The address 0x10 is only compared, never dereferenced. It marks the output so that a failing
  // call which wrote anything there, even null, would show up.
  wchar_t* untouched = reinterpret_cast<wchar_t*>(0x10);
  EXPECT_EQ(cfxDuplicateString2(nullptr, &untouched), E_POINTER);
  EXPECT_EQ(untouched, reinterpret_cast<wchar_t*>(0x10));
  EXPECT_EQ(cfxDuplicateString2(L"x", nullptr), E_POINTER);

  wchar_t* plain = cfxCopyString(L"abc");
  EXPECT_STREQ(plain, L"abc");
  cfxFree(plain);
  // This function returns the copy itself and has no result code, so a null input can only be
  // answered with null.
  EXPECT_EQ(cfxCopyString(nullptr), nullptr);
}

// Growth happens when the text with the appended part and its terminator does
// not fit strictly below the capacity; it goes up in steps of 360 until it
// exceeds what is needed.
TEST(Allocator, AppendGrowsInStepsOf360) {
  // All sizes are in characters. `used` and `appended` leave out the terminator, while both
  // capacities include room for it. `inPlace` says whether the text must still be at its old
  // address.
  struct Case {
    size_t used, capacity, appended;
    size_t capacityAfter;
    bool inPlace;
  };
  // The last row needs 100 + 1000 + 1 = 1101 characters. Starting from 101, three steps give 461,
  // 821 and 1181, and 1181 is the first to exceed 1101. The third row needs 370, and since a
  // capacity of exactly 370 is not above that, it goes on to 730.
  const Case cases[] = {
      {4, 10, 4, 10, true},     // need 9
      {4, 10, 5, 370, false},   // need 10
      {4, 10, 365, 730, false}, // need 370
      {0, 1, 0, 361, false},    // need 1
      {0, 2, 0, 2, true},       // need 1
      {100, 400, 0, 400, true},
      {100, 101, 1000, 1181, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.used << "+" << c.appended << " in " << c.capacity);
    const std::wstring before(c.used, L'a');
    const std::wstring added(c.appended, L'b');
    wchar_t* text = Block(before, c.capacity);
    // Kept only for comparing addresses. Once the text has moved, this pointer must not be read or
    // freed; `text` then holds the block to free.
    wchar_t* const original = text;
    size_t capacity = c.capacity;
    ASSERT_EQ(cfxAppendString2(&text, added.c_str(), &capacity), S_OK);
    EXPECT_EQ(capacity, c.capacityAfter);
    EXPECT_EQ(text == original, c.inPlace);
    // Comparing the whole string shows that the old text survived a move and that the result is
    // terminated in the right place.
    EXPECT_EQ(std::wstring(text), before + added);
    cfxFree(text);
  }
}

TEST(Allocator, AppendRefusesNullPointersAndChangesNothing) {
  wchar_t* text = Block(L"ab", 4);
  wchar_t* const original = text;
  size_t capacity = 4;
  // A valid address that holds a null string, which is a different case from passing no address at
  // all. Both are refused with the same code.
  wchar_t* none = nullptr;
  EXPECT_EQ(cfxAppendString2(nullptr, L"x", &capacity), E_POINTER);
  EXPECT_EQ(cfxAppendString2(&none, L"x", &capacity), E_POINTER);
  EXPECT_EQ(cfxAppendString2(&text, nullptr, &capacity), E_POINTER);
  EXPECT_EQ(cfxAppendString2(&text, L"x", nullptr), E_POINTER);
  // Appending one character to "ab" needs 2 + 1 + 1 = 4, which is not below the capacity of 4. A
  // call that went ahead would therefore have changed the capacity, so these checks can tell a
  // refusal from a success.
  EXPECT_EQ(text, original);
  EXPECT_EQ(capacity, 4u);
  EXPECT_STREQ(text, L"ab");
  cfxFree(text);
}

// Each kind frees exactly the strings it owns; the words that are plain
// numbers in other kinds are left alone (freeing them would crash), and the
// sanitizer's leak check sees anything left behind.
TEST(Allocator, ComponentRecordsFreeTheStringsTheirKindOwns) {
  for (uint32_t type : {2u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(type);
    // Zeroing the record leaves each string that a kind does not set below as null, so the call
    // meets no stray pointers.
    cfxComponent2 record{};
    record.size = 80;
    record.type = type;
    record.name = cfxCopyString(L"name");
    record.fileName = cfxCopyString(L"file");
    if (type == 2) {
      record.schemaVersion = 3;
      record.secondFileName = cfxCopyString(L"second");
      record.prefix = cfxCopyString(L"prefix");
      record.extraText = cfxCopyString(L"extra");
    } else if (type == 5) {
      record.pnp = cfxCopyString(L"pnp");
      record.word56 = 0xDEAD;
    } else {
      // Types 4, 6 and 7 own just the two names set above. These values are not heap addresses,
      // and they must come through the call unchanged.
      record.schemaVersion = 0xBEEF;
      record.word56 = 0xDEAD;
    }
    // Freeing also sets the owned pointers to null, while the size and the plain numbers stay as
    // they were.
    EXPECT_EQ(cfxutilsFreeComponent2(&record), S_OK);
    EXPECT_EQ(record.name, nullptr);
    EXPECT_EQ(record.fileName, nullptr);
    if (type == 2) {
      EXPECT_EQ(record.schemaVersion, 3u);
      EXPECT_EQ(record.prefix, nullptr);
    } else if (type == 5) {
      EXPECT_EQ(record.pnp, nullptr);
      EXPECT_EQ(record.word56, 0xDEADu);
    } else {
      EXPECT_EQ(record.schemaVersion, 0xBEEFu);
      EXPECT_EQ(record.word56, 0xDEADu);
    }
    EXPECT_EQ(record.size, 80u);
  }
  // An owning kind whose strings are all null is accepted, and so is a null record: there is
  // nothing to free, and the result is S_OK rather than E_POINTER.
  cfxComponent2 empty{};
  empty.type = 2;
  EXPECT_EQ(cfxutilsFreeComponent2(&empty), S_OK);
  EXPECT_EQ(cfxutilsFreeComponent2(nullptr), S_OK);
}

TEST(AutoWideString, HoldsCopiesOrAttachedStrings) {
  CcfxAutoWideString none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Length(), 0u);
  EXPECT_TRUE(none.ToString().empty());

  CcfxAutoWideString fromString(zk::qal::String(L"wide"));
  EXPECT_STREQ(fromString.Get(), L"wide");
  EXPECT_EQ(fromString.Length(), 4u);
  CcfxAutoWideString fromNarrow("narrow");
  EXPECT_STREQ(fromNarrow.Get(), L"narrow");
  EXPECT_STREQ(fromNarrow.ToANSIString().c_str(), "narrow");
  // The cast selects the narrow-string constructor, which a bare nullptr would not name clearly. A
  // null source gives an empty holder.
  EXPECT_FALSE(CcfxAutoWideString(static_cast<const char*>(nullptr)));

  wchar_t text[] = L"copied";
  // The second argument decides ownership: false copies the text, so a stack array will do, and
  // true takes over the pointer itself.
  CcfxAutoWideString copied(text, false);
  EXPECT_NE(copied.Get(), text);
  EXPECT_EQ(copied.Length(), 6u);
  // An attached string has to come from the prefixed-string allocator, because the holder takes it
  // over as its own.
  wchar_t* prefixed = zk::qal::AllocPrefixedString(L"attached");
  CcfxAutoWideString attached(prefixed, true);
  EXPECT_EQ(attached.Get(), prefixed);
  EXPECT_EQ(attached.Length(), 8u);

  CcfxAutoWideString copy(attached);
  EXPECT_NE(copy.Get(), attached.Get());
  EXPECT_TRUE(copy == attached);
  copy = fromNarrow;
  EXPECT_STREQ(copy.Get(), L"narrow");
  copy = zk::qal::String(L"other");
  EXPECT_STREQ(copy.Get(), L"other");
  copy = static_cast<const char*>(nullptr);
  EXPECT_FALSE(copy);

  // Detaching returns the very pointer that was attached and leaves the holder empty, so from here
  // the caller must free it with the matching function.
  wchar_t* detached = attached.Detach();
  EXPECT_EQ(detached, prefixed);
  EXPECT_FALSE(attached);
  zk::qal::FreePrefixedString(detached);
  copied.Free();
  EXPECT_FALSE(copied);
}

TEST(AutoWideString, EqualityAndOrder) {
  const CcfxAutoWideString none, a(zk::qal::String(L"a")), b(zk::qal::String(L"b")), a2("a");
  struct Case {
    const CcfxAutoWideString& left;
    const CcfxAutoWideString& right;
    bool equal, less;
  };
  // An empty holder equals another empty one and differs from "a", yet neither of those two is
  // less than the other. So `<` does not place empty holders before or after text. The a and a2
  // row shows that wide and narrow sources compare by content.
  const Case cases[] = {
      {none, none, true, false}, {none, a, false, false}, {a, none, false, false},
      {a, a2, true, false},      {a, b, false, true},     {b, a, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.left != c.right, !c.equal);
    EXPECT_EQ(c.left < c.right, c.less);
  }
}

}  // namespace
