// The value list of the service's object and class buffers: what it keeps of a
// good list, and that a bad one is refused leaving the set as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/Out/Client/configuration/cfxClientValues.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"

namespace {

using cfxtest::ClassBytes;

// The stream is built afresh over the caller's bytes, so each call reads from the first byte, the
// list's count. No decode mode is passed, so these tests use Load's default one.
HRESULT LoadInto(CcfxClientValues& values, const std::vector<uint8_t>& bytes) {
  CcfxInputStream stream(uint32_t(bytes.size()), bytes.data());
  return values.Load(stream, "test");
}

// A missing ID or a value of another type is recorded as a failure with EXPECT, which lets the
// helper still return; the caller then compares against 0.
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
  // The count comes first, then each entry as its ID, a type byte and its value. The last entry is
  // written by hand: ID 100, type 4, a string.
  list.U32(4).I32Entry(2, -2).I32Entry(7, 7).I32Entry(9, 9).U32(100).Byte(4).Text(u"x");
  ASSERT_EQ(LoadInto(values, list.bytes), S_OK);
  EXPECT_EQ(values.Count(), 4u);
  EXPECT_EQ(I32Of(values, 2), -2);
  EXPECT_EQ(I32Of(values, 9), 9);
  EXPECT_EQ(values.Find(100)->type, cfxStringType);
  // The probes fall below the first ID (0, 1), into the gaps (3 and 8), between 9 and 100 (10) and
  // past the end, so a search that settles on the nearest entry fails here.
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
  // Two codes are told apart: CFX_E_INVALIDOBJECT for IDs that do not rise and for counts the
  // bytes left cannot hold, E_FAIL where reading runs off the end. A count of 3 with two whole
  // entries behind it passes the count check and fails at the missing third.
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
    // Each case starts from a new set holding 3 -> 33. No bad list contains ID 3, so finding 33
    // afterwards shows that nothing of the refused list was taken over.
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
  // With room for three, 4 goes in, then 4 (repeated) and 2 (lower) are refused without using up
  // room, since 9 and 12 still fit. 13 is in order but finds the room full.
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
  // The pointer Append returned is the stored value itself, and it stays valid after the later
  // Append(12); that is what lets a caller fill a value in after appending it.
  EXPECT_EQ(values.Find(9), text);
  EXPECT_EQ(values.Find(5), nullptr);

  ASSERT_TRUE(values.Allocate(1, "test"));
  EXPECT_EQ(values.Count(), 0u);
  EXPECT_EQ(values.Find(9), nullptr);
  // The order starts over with the new room: 1 is accepted although the dropped set had reached
  // 12. The 2 that follows is in order and is refused for lack of room.
  ASSERT_NE(values.Append(1), nullptr);
  EXPECT_EQ(values.Append(2), nullptr);
}

// Every value type once, as an object's list carries them.
std::vector<uint8_t> EveryType() {
  ClassBytes list;
  // The count of 13 must match the entries below. Each entry's ID equals its type byte, so a
  // failure's attribute number also names the type. Types 7 to 13 carry a count of their own
  // before their elements.
  list.U32(13);
  list.I32Entry(1, -2);
  list.U32(2).Byte(2).U32(0x80000000u);
  list.U32(3).Byte(3).U32(0).U32(0x3ff80000u);
  list.U32(4).Byte(4).Text(u"hi");
  list.U32(5).Byte(5).Guid(0x44);
  list.U32(6).Byte(6).Guid(0x66);
  list.U32(7).Byte(7).U32(3).Byte(0xde).Byte(0xad).Byte(0x01);
  list.U32(8).Byte(8).U32(2).I32(1).I32(-1);
  list.U32(9).Byte(9).U32(1).U32(5);
  list.U32(10).Byte(10).U32(1).U32(0).U32(0xc0000000u);
  list.U32(11).Byte(11).U32(2).Text(u"a").Text(u"");
  list.U32(12).Byte(12).U32(1).Guid(0x77).U32(0).U32(0).U32(0).U32(0).U32(0);
  list.U32(13).Byte(13).U32(2).Guid(0x00).Guid(0x99);
  return list.bytes;
}

// The stream form of a value: equal forms, equal values (NaNs included).
std::vector<uint8_t> Saved(const cfxValue* value) {
  CcfxOutputStream out;
  EXPECT_EQ(cfxSaveValue(&out, value), S_OK);
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

// A list decoded on use is checked whole by its load, byte for byte as a list
// decoded at once: every cut and every damaged byte gives both loads the same
// answer, and what both take decodes to equal values, read one by one or all
// at once.
TEST(ClientValues, DecodingOnUseRefusesWhatDecodingAtOnceRefuses) {
  const std::vector<uint8_t> good = EveryType();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> lists{{"whole", good}};
  // For a good list of n bytes this makes n cuts, from no bytes at all to all but the last, and
  // the next loop adds four variants for each position: with the whole list, 1 + 5n lists.
  for (size_t cut = 0; cut < good.size(); ++cut)
    lists.emplace_back("cut at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + long(cut)));
  for (size_t at = 0; at < good.size(); ++at)
    for (uint8_t byte : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0x7f}, uint8_t{0xff}}) {
      std::vector<uint8_t> damaged = good;
      damaged[at] = byte;
      lists.emplace_back("byte " + std::to_string(at) + " set to " + std::to_string(byte), damaged);
    }
  size_t taken = 0;
  for (const auto& [what, bytes] : lists) {
    CcfxClientValues now;
    CcfxClientValues onUse;
    // Loading moves a stream forward, so each set needs its own. The positions are compared
    // further down because whatever follows the list in a buffer is read from where the load
    // stopped.
    CcfxInputStream nowStream(uint32_t(bytes.size()), bytes.data());
    CcfxInputStream onUseStream(uint32_t(bytes.size()), bytes.data());
    const HRESULT result = now.Load(nowStream, "test");
    ASSERT_EQ(onUse.Load(onUseStream, "test", CcfxClientValues::Decode::kOnUse), result) << what;
    if (result != S_OK) {
      EXPECT_EQ(onUse.Count(), 0u) << what;
      continue;
    }
    ++taken;
    EXPECT_EQ(onUseStream.Position(), nowStream.Position()) << what;
    ASSERT_EQ(onUse.Count(), now.Count()) << what;
    // Types are compared before the first Lookup, while no entry of this set has been asked for
    // its value yet.
    for (uint32_t i = 0; i < now.Count(); ++i) EXPECT_EQ(onUse.TypeAt(i), now.TypeAt(i)) << what << " entry " << i;
    for (const cfxClientEntry& entry : now) {
      CcfxValue* value = nullptr;
      // A list that passed its load must decode at every entry, so anything but S_OK here means
      // that the load let through something it had to refuse.
      ASSERT_EQ(onUse.Lookup(entry.id, &value), S_OK) << what << " attribute " << entry.id;
      EXPECT_EQ(Saved(value), Saved(entry.value)) << what << " attribute " << entry.id;
    }
    // A second set, because the lookups above have already been through the first; DecodeAll has
    // to be tried on one where no entry was looked up.
    CcfxClientValues whole;
    CcfxInputStream wholeStream(uint32_t(bytes.size()), bytes.data());
    ASSERT_EQ(whole.Load(wholeStream, "test", CcfxClientValues::Decode::kOnUse), S_OK) << what;
    ASSERT_EQ(whole.DecodeAll(), S_OK) << what;
    for (const cfxClientEntry& entry : now) EXPECT_EQ(Saved(whole.Find(entry.id)), Saved(entry.value)) << what;
  }
  EXPECT_GT(taken, 1u) << "some damaged lists still read as lists";
}

// Random lists (ascending, sometimes with one entry out of place or repeated)
// read as a plain map would read them: kept whole when ascending and then
// every probe found exactly as in the map, refused otherwise with the set
// unchanged. CFX_CLIENT_VALUES_SEED repeats a run; CFX_LONG_TESTS runs longer.
TEST(ClientValues, RandomListsMatchAPlainModel) {
  const char* fixed = std::getenv("CFX_CLIENT_VALUES_SEED");
  const uint32_t seed =
      fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  // Printed before the first run, so the seed is known even if a later run crashes the program.
  std::printf("client values seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const int runs = std::getenv("CFX_LONG_TESTS") != nullptr ? 20000 : 300;
  // Both live across the runs: after a refused list the model stays as it was, and the set is
  // checked against the last list that was accepted, or against an empty map if there was none
  // yet.
  CcfxClientValues values;
  std::map<cfxAttributeID, int32_t> model;
  for (int run = 0; run < runs; ++run) {
    std::vector<std::pair<cfxAttributeID, int32_t>> list;
    cfxAttributeID id = random() % 4 == 0 ? 0 : random() % 64;
    const int n = int(random() % 40);
    // 0xffffffff serves as the end mark and is not added here. IDs start below 64 and grow by 1 to
    // 3 or by 1 to 100000, so 39 entries stay below four million and cannot wrap.
    for (int i = 0; i < n && id != 0xffffffffu; ++i) {
      list.emplace_back(id, int32_t(random()));
      id = random() % 8 == 0 ? 0xffffffffu : id + 1 + random() % (random() % 2 == 0 ? 3 : 100000);
    }
    const bool spoil = list.size() >= 2 && random() % 4 == 0;
    // An entry other than the first gets the ID of a randomly picked entry, or one less. That may
    // leave the list in order: 5, 9 can become 5, 8. From ID 0, one less wraps to 0xffffffff,
    // which is still ascending in the last place. Hence the order is worked out again below
    // instead of being taken from spoil.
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
    // The neighbours of each key catch searches that are off by one. Key 0 less one wraps to
    // 0xffffffff, which is harmless, as the map is asked for the same wrapped ID.
    for (const auto& [key, v] : model) probes.insert(probes.end(), {key, key - 1, key + 1});
    // These keep an empty model from passing without a single probe.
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
