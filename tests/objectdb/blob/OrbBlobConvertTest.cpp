// Conversions to and from Blob values. A Blob value is a slot holding the
// address of an EOrbBlob, as a source and as a target; the blob member hands
// out such a slot, and every conversion below goes through that slot.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbType.h"
#include "objectdb/schema/OrbTypes.h"

namespace {

// Shared by the fixture's member and by the one with a default in the last test.
constexpr uint32_t kBlobTag = 0xE2C00042;

// An object with one blob field, and the member that describes it.
struct Holder {
  EOrbBlob blob;
};

class BlobSlot : public testing::Test {
 protected:
  // The slot the member hands out for the field.
  EOrbBlob* slot() {
    // Starts null so that a getValue which answers true without writing the slot fails the address
    // check below.
    EOrbBlob* held = nullptr;
    EXPECT_TRUE(member_.getValue(&holder_, kOrbBlobType, &held));
    // The slot must name the field itself, not a copy: the tests write through the slot and then
    // look for the change in holder_.blob.
    EXPECT_EQ(held, &holder_.blob);
    return held;
  }
  // Reads the field directly rather than through a slot, so a conversion is checked by a second
  // route. The explicit length keeps zeros in the result, terminators included; a blob without
  // bytes gives an empty string.
  std::string bytes() {
    const auto* data = static_cast<const char*>(holder_.blob.getBlob());
    return data == nullptr ? std::string() : std::string(data, size_t(holder_.blob.getLength()));
  }
  // The length counts the terminator: "before" is held as 7 bytes.
  void holdNarrow(const char* text) { holder_.blob.createBlob(text, int32_t(std::strlen(text) + 1)); }
  void holdWide(const wchar_t* text) {
    // createBlob takes bytes, not characters: with a 4-byte wchar_t, L"ab" is held as (2 + 1) * 4
    // = 12 bytes.
    holder_.blob.createBlob(text, int32_t((std::wcslen(text) + 1) * sizeof(wchar_t)));
  }

  Holder holder_;
  // Offset 0 is right because blob is the first field of Holder; a field put before it would need
  // another offset here.
  COrbBlobMember member_{0, kBlobTag, "Blob"};
};

// Passing the length keeps the terminator in the string, as the blob holds it: "abc" gives 4
// bytes.
std::string NarrowBytes(const char* text) { return std::string(text, std::strlen(text) + 1); }
std::string WideBytes(const wchar_t* text) {
  return std::string(reinterpret_cast<const char*>(text), (std::wcslen(text) + 1) * sizeof(wchar_t));
}

// Runs each source type twice, once through COrbType::Convert and once through the member's
// setValue, and expects the same outcome. The form of the value depends on the type: String takes
// the text's address, StringPtr the address of a pointer to the text, and Blob the address of a
// slot.
TEST_F(BlobSlot, EverySourceIntoABlob) {
  const char* narrow = "abc";
  const char* noText = nullptr;
  const wchar_t* wide = L"ab";
  EOrbString heldNarrow;
  heldNarrow.setText("xyz");
  EOrbUnicode heldWide;
  heldWide.setText(L"xy");
  EOrbBlob other;
  other.createBlob("k", 2);
  EOrbBlob* otherSlot = &other;
  EOrbBlob* noBlob = nullptr;
  const int32_t number = 5;
  COrbString native("abc");

  struct Case {
    const char* what;
    uint8_t type;
    const void* value;
    // 1 when the conversion is accepted, 0 when it is refused. Accepted does not mean changed: a
    // source pointer or slot holding null answers 1 and leaves the blob's bytes alone.
    int result;
    std::string bytes;  // the blob afterwards
  };
  // What the blob holds ahead of each conversion, so a case expecting these bytes shows that the
  // target was left untouched.
  const std::string before = NarrowBytes("before");
  const Case cases[] = {
      {"String", kOrbStringType, narrow, 1, NarrowBytes("abc")},
      {"StringPtr", kOrbStringPtrType, &narrow, 1, NarrowBytes("abc")},
      {"StringPtr holding null", kOrbStringPtrType, &noText, 1, before},
      {"Unicode", kOrbUnicodeType, wide, 1, WideBytes(L"ab")},
      {"UnicodePtr", kOrbUnicodePtrType, &wide, 1, WideBytes(L"ab")},
      {"BlobString", kOrbBlobStringType, &heldNarrow, 1, NarrowBytes("xyz")},
      {"BlobUnicode", kOrbBlobUnicodeType, &heldWide, 1, WideBytes(L"xy")},
      {"Blob", kOrbBlobType, &otherSlot, 1, std::string("k", 2)},
      {"Blob slot holding null", kOrbBlobType, &noBlob, 1, before},
      {"Long", kOrbLongType, &number, 0, before},
      {"NativeString", kOrbNativeStringType, &native, 0, before},
      {"Pointer", kOrbPointerType, &narrow, 0, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    holdNarrow("before");
    EOrbBlob* target = slot();
    EXPECT_EQ(COrbType::Convert(c.type, c.value, kOrbBlobType, &target), c.result);
    EXPECT_EQ(bytes(), c.bytes);
    // The blob is filled again because Convert has already left the expected bytes in it; without
    // this, a setValue that did nothing would pass.
    holdNarrow("before");
    EXPECT_EQ(member_.setValue(&holder_, c.type, c.value), c.result == 1) << "through the member";
    EXPECT_EQ(bytes(), c.bytes);
  }
  // A slot holding no blob receives nothing.
  EXPECT_EQ(COrbType::Convert(kOrbStringType, narrow, kOrbBlobType, &noBlob), 0);
}

// Reads one held value out through every target type. The text targets convert between widths, so
// L"ab" arrives in a char buffer as "ab", while the pointer targets get an address instead of a
// copy.
TEST_F(BlobSlot, ABlobIntoEveryTarget) {
  struct Case {
    const char* what;
    // Called inside the loop, not while the table is built, because all cases fill the same
    // holder_.blob and the last one would otherwise win.
    std::function<void()> hold;
    std::string narrow;  // String, NativeString and BlobString targets
    std::wstring wide;   // the Unicode target
  };
  const Case cases[] = {
      {"narrow text", [&] { holdNarrow("abc"); }, "abc", L"abc"},
      {"wide text", [&] { holdWide(L"ab"); }, "ab", L"ab"},
      {"no bytes", [&] { holder_.blob.setBlob(nullptr, 0); }, "", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.hold();
    EOrbBlob* source = slot();

    // The old text matters for the "no bytes" case, where the conversion must write an empty text
    // and not just leave the buffer as it was.
    char narrow[16] = "untouched";
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbStringType, narrow), 1);
    EXPECT_EQ(std::string(narrow), c.narrow);
    COrbString native("untouched");
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbNativeStringType, &native), 1);
    EXPECT_EQ(std::string(native.c_str()), c.narrow);
    EOrbString held;
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbBlobStringType, &held), 1);
    EXPECT_EQ(std::string(held.text()), c.narrow);
    wchar_t wide[16] = L"untouched";
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbUnicodeType, wide), 1);
    EXPECT_EQ(std::wstring(wide), c.wide);
    EXPECT_TRUE(member_.getValue(&holder_, kOrbUnicodeType, wide)) << "through the member";
    EXPECT_EQ(std::wstring(wide), c.wide);

    for (uint8_t pointerType : {kOrbPointerType, kOrbStringPtrType, kOrbUnicodePtrType}) {
      // Starts as some other non-null address, so the "no bytes" case passes only if null is
      // really written.
      const void* address = &held;
      EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, pointerType, &address), 1);
      // The address is that of the blob's own bytes, so it is good only as long as the blob keeps
      // them.
      EXPECT_EQ(address, holder_.blob.getBlob()) << int(pointerType);
    }
    EOrbBlob copy;
    EOrbBlob* copySlot = &copy;
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbBlobType, &copySlot), 1);
    EXPECT_EQ(copy.getLength(), holder_.blob.getLength());

    // Refused: a blob-held wide text and the numbers.
    EOrbUnicode heldWide;
    heldWide.setText(L"kept");
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbBlobUnicodeType, &heldWide), 0);
    int32_t number = 7;
    uint8_t truth = 7;
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbLongType, &number), 0);
    EXPECT_EQ(COrbType::Convert(kOrbBlobType, &source, kOrbBooleanType, &truth), 0);
    // Both targets started at 7, so a refused conversion must not have written to them.
    EXPECT_EQ(number, 7);
    EXPECT_EQ(truth, 7);
  }
  // A slot holding no blob reads as an empty one.
  EOrbBlob* none = nullptr;
  char narrow[8] = "x";
  EXPECT_EQ(COrbType::Convert(kOrbBlobType, &none, kOrbStringType, narrow), 1);
  EXPECT_STREQ(narrow, "");
  const void* address = narrow;
  EXPECT_EQ(COrbType::Convert(kOrbBlobType, &none, kOrbPointerType, &address), 1);
  EXPECT_EQ(address, nullptr);
}

TEST_F(BlobSlot, TheDefaultGoesIntoTheBlobASlotNames) {
  // The 5 is the default's length in bytes, "dflt" and its terminator, which is why the blob is
  // later compared with NarrowBytes("dflt").
  COrbBlobMember withDefault(0, kBlobTag, "Blob", const_cast<char*>("dflt"), 5, false, true);
  EOrbBlob* target = &holder_.blob;
  EXPECT_TRUE(withDefault.getDefaultValue(kOrbBlobType, &target));
  EXPECT_EQ(bytes(), NarrowBytes("dflt"));
  char narrow[8] = "";
  EXPECT_TRUE(withDefault.getDefaultValue(kOrbStringType, narrow));
  EXPECT_STREQ(narrow, "dflt");
  EOrbBlob* none = nullptr;
  // With no blob in the slot there is nowhere to put the default, so the call answers false, just
  // as Convert answers 0 for such a target.
  EXPECT_FALSE(withDefault.getDefaultValue(kOrbBlobType, &none));
}

}  // namespace
