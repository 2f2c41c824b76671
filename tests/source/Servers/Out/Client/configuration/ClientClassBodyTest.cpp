// A class proxy's body read from hand-written class buffers: what a good buffer
// gives, and that every refused buffer leaves the body as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"

namespace {

using cfxtest::ClassBytes;
using cfxtest::IsFilled;
using cfxtest::LoadInto;

// GetName hands out a string that the caller must free with cfxFree, so the text is copied before
// the release. A null name becomes "(null)", because building a std::wstring from a null pointer
// is undefined, and the comparison in the calling test then fails readably.
std::wstring MetaName(const CcfxMetaAttributeImpl* meta) {
  wchar_t* name = nullptr;
  EXPECT_EQ(const_cast<CcfxMetaAttributeImpl*>(meta)->GetName(&name), S_OK);
  std::wstring copy = name != nullptr ? name : L"(null)";
  cfxFree(name);
  return copy;
}

// Class "Dev" (ID 0x11.., base 0x22.., number 7): meta-attributes 40 "b" and
// 30 "a", values 3 = -3 and 40 = 40.
ClassBytes GoodClass() {
  // The meta-attributes go in as 40 then 30, to show that the body accepts them in any order. The
  // values must ascend, since the body refuses a buffer whose value IDs do not. ID 40 stands in
  // both tables on purpose: they are separate.
  ClassBytes b;
  b.Head(1, 0x11, u"Dev", 0x22, 7).U32(2).Meta(40, u"b", 1, 0).Meta(30, u"a", 4, 2);
  b.U32(2).I32Entry(3, -3).I32Entry(40, 40);
  return b;
}

TEST(ClientClassBody, AGoodBufferGivesTheWholeClass) {
  CcfxClientClassBody body;
  ASSERT_EQ(LoadInto(body, GoodClass().bytes), S_OK);
  EXPECT_TRUE(IsFilled(body.ID(), 0x11));
  EXPECT_EQ(std::wstring(body.Name()), L"Dev");
  EXPECT_TRUE(IsFilled(body.BaseID(), 0x22));
  EXPECT_EQ(body.DatabaseNumber(), 7);
  // Sent as 40, 30 and listed as 30, 40: the IDs come out ascending whatever the order in the
  // buffer.
  EXPECT_EQ(body.MetaAttributeIDs(), (std::vector<cfxAttributeID>{30, 40}));
  ASSERT_NE(body.FindMetaAttribute(30), nullptr);
  EXPECT_EQ(MetaName(body.FindMetaAttribute(30)), L"a");
  uint32_t type = 0, flags = 0;
  body.FindMetaAttribute(30)->GetType(&type);
  body.FindMetaAttribute(30)->GetFlags(&flags);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(flags, 2u);
  // ID 3 exists only as a value, so a lookup among the meta-attributes must miss.
  EXPECT_EQ(body.FindMetaAttribute(3), nullptr);
  EXPECT_EQ(body.Values().IDs(), (std::vector<cfxAttributeID>{3, 40}));
  int32_t v = 0;
  ASSERT_NE(body.FindValue(3), nullptr);
  body.FindValue(3)->InternalGet(&v);
  EXPECT_EQ(v, -3);
}

// The smallest whole buffer: a head and two zero counts. An empty name reads back as an empty
// string, not as null, and the number keeps its sign.
TEST(ClientClassBody, ARootClassWithNothingButItsHead) {
  CcfxClientClassBody body;
  ASSERT_EQ(LoadInto(body, ClassBytes().Head(1, 0x33, u"", 0, -1).U32(0).U32(0).bytes), S_OK);
  EXPECT_EQ(std::wstring(body.Name()), L"");
  EXPECT_TRUE(IsFilled(body.BaseID(), 0));
  EXPECT_EQ(body.DatabaseNumber(), -1);
  EXPECT_TRUE(body.MetaAttributeIDs().empty());
  EXPECT_EQ(body.Values().Count(), 0u);
}

// The count says two, yet one entry is left and no error is answered. Values differ: a repeated
// value ID makes the whole buffer refused.
TEST(ClientClassBody, ARepeatedMetaAttributeKeepsTheLastSent) {
  CcfxClientClassBody body;
  ClassBytes b;
  b.Head(1, 0x11, u"Dev", 0, 1).U32(2).Meta(5, u"first", 1, 0).Meta(5, u"last", 2, 0).U32(0);
  ASSERT_EQ(LoadInto(body, b.bytes), S_OK);
  EXPECT_EQ(body.MetaAttributeIDs(), (std::vector<cfxAttributeID>{5}));
  EXPECT_EQ(MetaName(body.FindMetaAttribute(5)), L"last");
}

TEST(ClientClassBody, ARefusedBufferLeavesTheBodyAsItWas) {
  // Name, number and IDs all differ from GoodClass, so any part stored before the refusal would
  // show in the checks below.
  const auto head = [](uint32_t version) { return ClassBytes().Head(version, 0x44, u"Other", 0, 9); };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    HRESULT expected;
  };
  // Two errors are told apart: E_FAIL where the bytes run out in the middle of a field,
  // CFX_E_INVALIDOBJECT where a version, a count or the order of values is wrong. A count is
  // weighed against the bytes left before its entries are read, which is why two announced
  // meta-attributes with one present give the second error. The count 0x40000000 times four bytes
  // is 2^32, which would wrap to 0 in 32-bit arithmetic.
  const Case cases[] = {
      {"version 2, otherwise whole", head(2).U32(0).U32(0).bytes, CFX_E_INVALIDOBJECT},
      {"version 0", head(0).U32(0).U32(0).bytes, CFX_E_INVALIDOBJECT},
      {"nothing at all", {}, E_FAIL},
      {"a name past the end", ClassBytes().U32(1).Guid(0x44).U32(1000).bytes, E_FAIL},
      {"cut before the number", ClassBytes().U32(1).Guid(0x44).Text(u"x").Guid(0).bytes, E_FAIL},
      {"a meta-attribute count past the bytes left", head(1).U32(2).Meta(1, u"", 1, 0).U32(0).bytes,
       CFX_E_INVALIDOBJECT},
      {"a huge meta-attribute count", head(1).U32(0xffffffffu).U32(0).bytes, CFX_E_INVALIDOBJECT},
      {"a meta-attribute cut in its name", head(1).U32(1).U32(1).U32(100).U32(0).U32(0).U32(0).bytes, E_FAIL},
      {"a huge value count", head(1).U32(0).U32(0x40000000u).I32Entry(1, 0).bytes, CFX_E_INVALIDOBJECT},
      {"values out of order", head(1).U32(0).U32(2).I32Entry(9, 0).I32Entry(8, 0).bytes, CFX_E_INVALIDOBJECT},
      {"a repeated value", head(1).U32(0).U32(2).I32Entry(9, 0).I32Entry(9, 0).bytes, CFX_E_INVALIDOBJECT},
      {"a value cut short", head(1).U32(0).U32(1).U32(9).Byte(3).U32(0).bytes, E_FAIL},
      {"no value count", head(1).U32(0).bytes, E_FAIL},
  };
  for (const Case& c : cases) {
    // A fresh body for each case, so that one case's outcome cannot carry over into the next.
    CcfxClientClassBody body;
    ASSERT_EQ(LoadInto(body, GoodClass().bytes), S_OK);
    EXPECT_EQ(LoadInto(body, c.bytes), c.expected) << c.what;
    EXPECT_EQ(std::wstring(body.Name()), L"Dev") << c.what;
    EXPECT_EQ(body.DatabaseNumber(), 7) << c.what;
    EXPECT_EQ(body.MetaAttributeIDs(), (std::vector<cfxAttributeID>{30, 40})) << c.what;
    EXPECT_EQ(body.Values().IDs(), (std::vector<cfxAttributeID>{3, 40})) << c.what;
  }
}

TEST(ClientClassBody, AReloadReplacesEverything) {
  CcfxClientClassBody body;
  ASSERT_EQ(LoadInto(body, GoodClass().bytes), S_OK);
  ClassBytes next;
  // No meta-attribute or value ID here occurs in GoodClass, so an entry left over from the first
  // load would show up in the lists.
  next.Head(1, 0x11, u"Dev2", 0x55, 8).U32(1).Meta(1, u"z", 2, 0).U32(1).I32Entry(50, 5);
  ASSERT_EQ(LoadInto(body, next.bytes), S_OK);
  EXPECT_EQ(std::wstring(body.Name()), L"Dev2");
  EXPECT_EQ(body.MetaAttributeIDs(), (std::vector<cfxAttributeID>{1}));
  EXPECT_EQ(body.FindMetaAttribute(30), nullptr);
  EXPECT_EQ(body.Values().IDs(), (std::vector<cfxAttributeID>{50}));
  body.Clear();
  // After Clear the name is a null pointer, unlike the empty string of a loaded class without a
  // name; code that builds a string from it must check first.
  EXPECT_EQ(body.Name(), nullptr);
  EXPECT_TRUE(body.MetaAttributeIDs().empty());
}

}  // namespace
