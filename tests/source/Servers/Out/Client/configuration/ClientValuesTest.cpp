// The value list of the service's object and class buffers: what it keeps of a
// good list, and that a bad one is refused leaving the set as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/cfxClientValues.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"

namespace {

using cfxtest::ClassBytes;

HRESULT LoadInto(CcfxClientValues& values, const std::vector<uint8_t>& bytes) {
  CcfxInputStream stream(uint32_t(bytes.size()), bytes.data());
  return values.Load(stream, "test");
}

int32_t I32Of(const CcfxClientValues& values, cfxAttributeID id) {
  int32_t v = 0;
  const CcfxValue* value = values.Find(id);
  EXPECT_NE(value, nullptr) << id;
  if (value != nullptr) {
    EXPECT_EQ(value->InternalGet(&v), S_OK);
  }
  return v;
}

TEST(ClientValues, KeepsAnAscendingListAndFindsEachEntry) {
  CcfxClientValues values;
  ClassBytes list;
  list.U32(4).I32Entry(2, -2).I32Entry(7, 7).I32Entry(9, 9).U32(100).Byte(4).Text(u"x");
  ASSERT_EQ(LoadInto(values, list.bytes), S_OK);
  EXPECT_EQ(values.Count(), 4u);
  EXPECT_EQ(I32Of(values, 2), -2);
  EXPECT_EQ(I32Of(values, 9), 9);
  EXPECT_EQ(values.Find(100)->type, cfxStringType);
  for (cfxAttributeID absent : {0u, 1u, 3u, 8u, 10u, 0xffffffffu}) EXPECT_EQ(values.Find(absent), nullptr) << absent;
  EXPECT_EQ(values.IDs(), (std::vector<cfxAttributeID>{2, 7, 9, 100}));
  for (const cfxClientEntry& entry : values) EXPECT_EQ(entry.value, values.Find(entry.id));
}

TEST(ClientValues, AnEmptyListHoldsNothing) {
  CcfxClientValues values;
  ASSERT_EQ(LoadInto(values, ClassBytes().U32(0).bytes), S_OK);
  EXPECT_EQ(values.Count(), 0u);
  EXPECT_EQ(values.Find(0), nullptr);
}

TEST(ClientValues, ABadListIsRefusedAndTheSetKeepsWhatItHad) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    HRESULT expected;
  };
  const Case cases[] = {
      {"descending IDs", ClassBytes().U32(2).I32Entry(5, 0).I32Entry(4, 0).bytes, CFX_E_INVALIDOBJECT},
      {"a repeated ID", ClassBytes().U32(3).I32Entry(1, 0).I32Entry(5, 0).I32Entry(5, 0).bytes, CFX_E_INVALIDOBJECT},
      {"a count past the bytes left", ClassBytes().U32(4).I32Entry(1, 0).U32(2).bytes, CFX_E_INVALIDOBJECT},
      {"a list cut after its second entry", ClassBytes().U32(3).I32Entry(1, 0).I32Entry(2, 0).bytes, E_FAIL},
      {"a huge count", ClassBytes().U32(0xffffffffu).I32Entry(1, 0).bytes, CFX_E_INVALIDOBJECT},
      {"a value cut short", ClassBytes().U32(1).U32(1).Byte(1).Byte(0).Byte(0).bytes, E_FAIL},
      {"a string past the end", ClassBytes().U32(1).U32(1).Byte(4).U32(50).bytes, E_FAIL},
      {"no count", ClassBytes().Byte(1).bytes, E_FAIL},
  };
  for (const Case& c : cases) {
    CcfxClientValues values;
    ASSERT_EQ(LoadInto(values, ClassBytes().U32(1).I32Entry(3, 33).bytes), S_OK);
    EXPECT_EQ(LoadInto(values, c.bytes), c.expected) << c.what;
    EXPECT_EQ(values.Count(), 1u) << c.what;
    EXPECT_EQ(I32Of(values, 3), 33) << c.what;
  }
}

TEST(ClientValues, AReloadReplacesTheWholeSet) {
  CcfxClientValues values;
  ASSERT_EQ(LoadInto(values, ClassBytes().U32(2).I32Entry(1, 1).I32Entry(2, 2).bytes), S_OK);
  ASSERT_EQ(LoadInto(values, ClassBytes().U32(1).I32Entry(5, 5).bytes), S_OK);
  EXPECT_EQ(values.IDs(), (std::vector<cfxAttributeID>{5}));
  EXPECT_EQ(values.Find(1), nullptr);
  EXPECT_EQ(I32Of(values, 5), 5);
  values.Clear();
  EXPECT_EQ(values.Count(), 0u);
}

// A set the client builds itself: values enter in ascending order up to the
// room asked for; a new room drops what was built (strings included, which a
// leak check sees).
TEST(ClientValues, ABuiltSetTakesAscendingIDsUpToItsRoom) {
  CcfxClientValues values;
  ASSERT_TRUE(values.Allocate(3, "test"));
  ASSERT_NE(values.Append(4), nullptr);
  EXPECT_EQ(values.Append(4), nullptr);
  EXPECT_EQ(values.Append(2), nullptr);
  CcfxValue* text = values.Append(9);
  ASSERT_NE(text, nullptr);
  *text = CcfxValue(L"nine");
  ASSERT_NE(values.Append(12), nullptr);
  EXPECT_EQ(values.Append(13), nullptr);
  EXPECT_EQ(values.IDs(), (std::vector<cfxAttributeID>{4, 9, 12}));
  EXPECT_EQ(values.Find(9), text);
  EXPECT_EQ(values.Find(5), nullptr);

  ASSERT_TRUE(values.Allocate(1, "test"));
  EXPECT_EQ(values.Count(), 0u);
  EXPECT_EQ(values.Find(9), nullptr);
  ASSERT_NE(values.Append(1), nullptr);
  EXPECT_EQ(values.Append(2), nullptr);
}

// Random lists (ascending, sometimes with one entry out of place or repeated)
// read as a plain map would read them: kept whole when ascending and then
// every probe found exactly as in the map, refused otherwise with the set
// unchanged. CFX_CLIENT_VALUES_SEED repeats a run; CFX_LONG_TESTS runs longer.
TEST(ClientValues, RandomListsMatchAPlainModel) {
  const char* fixed = std::getenv("CFX_CLIENT_VALUES_SEED");
  const uint32_t seed =
      fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("client values seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const int runs = std::getenv("CFX_LONG_TESTS") != nullptr ? 20000 : 300;
  CcfxClientValues values;
  std::map<cfxAttributeID, int32_t> model;
  for (int run = 0; run < runs; ++run) {
    std::vector<std::pair<cfxAttributeID, int32_t>> list;
    cfxAttributeID id = random() % 4 == 0 ? 0 : random() % 64;
    const int n = int(random() % 40);
    for (int i = 0; i < n && id != 0xffffffffu; ++i) {
      list.emplace_back(id, int32_t(random()));
      id = random() % 8 == 0 ? 0xffffffffu : id + 1 + random() % (random() % 2 == 0 ? 3 : 100000);
    }
    const bool spoil = list.size() >= 2 && random() % 4 == 0;
    if (spoil) list[random() % (list.size() - 1) + 1].first = list[random() % list.size()].first - random() % 2;
    bool ascending = true;
    for (size_t i = 1; i < list.size(); ++i) ascending = ascending && list[i - 1].first < list[i].first;
    ClassBytes bytes;
    bytes.U32(uint32_t(list.size()));
    for (const auto& [key, v] : list) bytes.I32Entry(key, v);
    const HRESULT result = LoadInto(values, bytes.bytes);
    ASSERT_EQ(result, ascending ? S_OK : CFX_E_INVALIDOBJECT) << "run " << run;
    if (ascending) model = std::map<cfxAttributeID, int32_t>(list.begin(), list.end());
    ASSERT_EQ(values.Count(), model.size()) << "run " << run;
    std::vector<cfxAttributeID> probes;
    for (const auto& [key, v] : model) probes.insert(probes.end(), {key, key - 1, key + 1});
    for (int i = 0; i < 20; ++i) probes.push_back(cfxAttributeID(random()));
    for (cfxAttributeID probe : probes) {
      const auto expected = model.find(probe);
      const CcfxValue* found = values.Find(probe);
      ASSERT_EQ(found != nullptr, expected != model.end()) << "run " << run << " probe " << probe;
      int32_t v = 0;
      if (found != nullptr) {
        found->InternalGet(&v);
        ASSERT_EQ(v, expected->second) << "run " << run << " probe " << probe;
      }
    }
  }
}

}  // namespace
