// Class items of the class-map cache: what reads, what is refused as a sign of a
// stale or corrupt cache, and the written forms.
#include <gtest/gtest.h>

#include <cstring>

#include "source/Servers/In/Orb/classmap/cfxClassCacheEntry.h"

namespace {

// After the exact, case-sensitive prefix the number may have leading spaces and a sign, and text
// after its digits is ignored: "orb 42x" gives 42. At least one digit is required. Values outside
// 32 bits are clamped to the nearest limit.
TEST(ClassCacheEntry, ItemNames) {
  const struct {
    const char* name;
    bool reads;
    int32_t id;
  } cases[] = {
      {"orb5001", true, 5001},       {"orb-17", true, -17},       {"orb 42x", true, 42},
      {"orb2147483648", true, INT32_MAX}, {"orb-2147483649", true, INT32_MIN},
      {"orb", false, 0},             {"orbx1", false, 0},         {"Orb1", false, 0},
      {"Path", false, 0},            {"orb-", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset 7 shows that a refused name leaves the output alone.
    int32_t id = 7;
    EXPECT_EQ(cfxParseClassItemName(c.name, &id), c.reads);
    EXPECT_EQ(id, c.reads ? c.id : 7);
  }
  EXPECT_EQ(cfxClassItemName(-5), "orb-5");
}

// A value needs a non-null GUID and two commas. An empty number reads as 0, spaces around a number
// are skipped, and 99999999999 is clamped to INT32_MAX.
TEST(ClassCacheEntry, ValuesReadOrAreRefusedWhole) {
  const char* guid = "{5E1D0001-0001-4000-8000-000000005002}";
  const struct {
    std::string value;
    bool reads;
    int32_t parent;
    int32_t object;
  } cases[] = {
      {std::string(guid) + ",5001,123", true, 5001, 123},
      {std::string(guid) + ",0,0", true, 0, 0},
      {std::string(guid) + ", -3 ,99999999999", true, -3, INT32_MAX},
      {std::string(guid) + ",,", true, 0, 0},
      {std::string(guid) + ",5001", false, 0, 0},  // one comma: never read past the value
      {std::string(guid), false, 0, 0},
      {"", false, 0, 0},
      {"not a guid,1,2", false, 0, 0},
      {"{00000000-0000-0000-0000-000000000000},1,2", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    cfxClassCacheEntry entry;
    entry.parentOrbClassID = 7;
    EXPECT_EQ(cfxParseClassItemValue(c.value.c_str(), &entry), c.reads);
    if (c.reads) {
      EXPECT_EQ(entry.classGuid.Data1, 0x5e1d0001u);
      // The last byte of the GUID text, the 02 of 5002; with Data1 it checks both ends of the
      // parse.
      EXPECT_EQ(entry.classGuid.Data4[7], 0x02);
      EXPECT_EQ(entry.parentOrbClassID, c.parent);
      EXPECT_EQ(entry.classObjectID, c.object);
    } else {
      EXPECT_EQ(entry.parentOrbClassID, 7);  // untouched
    }
  }
  cfxClassCacheEntry entry;
  ASSERT_TRUE(cfxParseClassItemValue((std::string(guid) + ",-1,2147483647").c_str(), &entry));
  // Reading and then writing must give the same text, with a negative parent and the largest
  // object ID kept.
  EXPECT_EQ(cfxClassItemValue(entry), std::string(guid) + ",-1,2147483647");
}

}  // namespace
