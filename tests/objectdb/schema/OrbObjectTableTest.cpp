// The table of loaded objects by ID: random entering, leaving, replacing and
// destroying against a plain map, through growth, shrinking (inside recycling
// passes too) and long probe runs; objects that outlive their table; and objects
// held apart that another takes the place of.
//
// CFX_LONG_TESTS=1 runs longer; CFX_TEST_SEED=<n> repeats a seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "objectdb/schema/OrbObjectTable.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

TOrbSwizzler<CountedObject> Made(int32_t id) {
  TOrbSwizzler<CountedObject> object(new CountedObject);
  object->setID(id);
  return object;
}

}  // namespace

TEST(OrbObjectTable, RandomWorkMatchesAMap) {
  const uint32_t seed = TestSeed();
  std::printf("OrbObjectTable seed %u (CFX_TEST_SEED repeats it)\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const char* longRun = std::getenv("CFX_LONG_TESTS");
  const int32_t steps = longRun != nullptr && longRun[0] == '1' ? 400000 : 40000;
  std::mt19937 random(seed);
  {
    COrbObjectTable table;
    std::map<int32_t, CountedObject*> model;
    std::vector<TOrbSwizzler<CountedObject>> alive;
    // Every other phase of shrinking runs as one recycling pass: the table keeps the
    // slots the objects entered at the pass's start need; the other phases shrink it.
    std::optional<COrbObjectTable::RecyclingPass> pass;
    std::size_t keptFor = 0;
    for (int32_t step = 0; step < steps; ++step) {
      if (step % 5000 == 0) {
        pass.reset();
        if ((step / 5000) % 4 == 1) {
          keptFor = std::size_t(table.getCount());
          pass.emplace(table);
        }
      }
      if (pass) {
        ASSERT_GE(table.getSlotCount(), 2 * keptFor) << "a pass shrank the table, step " << step;
      }
      // Phases of growth and of shrinking; IDs in runs and at random, so that
      // probe runs wrap and removals move entries back.
      const bool growing = (step / 5000) % 2 == 0;
      const int32_t id = step % 3 == 0 ? int32_t(random() % 4000) + 1 : int32_t(random() % 200000) + 1;
      const uint32_t op = random() % 100;
      // Growth reaches a few thousand objects, past the size below which the table
      // never shrinks.
      if (op < (growing ? 70u : 10u)) {
        alive.push_back(Made(id));
        table.enter(alive.back());
        if (model.count(id) != 0) {
          ASSERT_EQ(model[id]->getObjectTable(), nullptr) << "a replaced object forgets";
        }
        model[id] = alive.back();
      } else if (op < 75 && !alive.empty()) {
        const size_t at = random() % alive.size();
        CountedObject* object = alive[at];
        table.leave(object);
        auto it = model.find(object->getID());
        if (it != model.end() && it->second == object) model.erase(it);
        if (op < 60) {
          alive[at] = alive.back();  // destroyed: its destructor leaves too
          alive.pop_back();
        }
      } else if (op < 85 && !alive.empty()) {
        const size_t at = random() % alive.size();
        auto it = model.find(alive[at]->getID());
        if (it != model.end() && it->second == alive[at].getObject()) model.erase(it);
        alive[at] = alive.back();
        alive.pop_back();
      } else {
        auto it = model.find(id);
        ASSERT_EQ(table.find(id), it == model.end() ? nullptr : it->second) << "id " << id << " step " << step;
      }
      ASSERT_EQ(table.getCount(), int32_t(model.size())) << "step " << step;
    }
    pass.reset();
    for (const auto& [id, object] : model) ASSERT_EQ(table.find(id), object);
    // The table goes first: the objects still in it forget it.
    std::vector<TOrbSwizzler<CountedObject>> survivors = alive;
    alive.clear();
    table.clear();
    for (const auto& object : survivors) EXPECT_EQ(object->getObjectTable(), nullptr);
  }
  EXPECT_EQ(CountedObject::live, 0);
}

TEST(OrbObjectTable, AnObjectEnteredUnderAnOldIDLeavesByItsAddress) {
  COrbObjectTable table;
  TOrbSwizzler<CountedObject> object = Made(41);
  table.enter(object);
  object->setID(42);  // unstored: only the field changes
  table.leave(object);
  EXPECT_EQ(table.find(41), nullptr);
  EXPECT_EQ(table.getCount(), 0);
  EXPECT_EQ(object->getObjectTable(), nullptr);
}

TEST(OrbObjectTable, AnObjectHeldApartThatAnotherReplacesIsLetGo) {
  const int32_t before = CountedObject::live;
  {
    COrbObjectTable table;
    TOrbSwizzler<CountedObject> held = Made(7);
    table.holdApart(held);
    table.holdApart(Made(8));  // the table's use only
    ASSERT_EQ(CountedObject::live, before + 2);
    TOrbSwizzler<CountedObject> loaded = Made(7);
    TOrbSwizzler<CountedObject> apart = Made(8);
    table.enter(loaded);
    table.holdApart(apart);
    // The one its caller holds is cut loose; the one only the table held is gone.
    EXPECT_EQ(CountedObject::live, before + 3);
    EXPECT_FALSE(table.isHeldApart(held));
    EXPECT_EQ(held->getParent(), nullptr);
    EXPECT_EQ(held->getObjectTable(), nullptr);
    EXPECT_EQ(held->getUseCount(), 1);
    EXPECT_EQ(table.find(7), loaded.getObject());
    EXPECT_EQ(table.find(8), apart.getObject());
    EXPECT_EQ(table.getApartCount(), 1);
  }
  EXPECT_EQ(CountedObject::live, before);
}
