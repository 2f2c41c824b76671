// An index dropped and built again in one transaction over more objects than the
// object cache holds makes recycling commits while it runs. A child process ends at
// a commit point inside the first of them, or inside the final commit (through
// "CFXHooks.ini" in a private mount namespace); the parent reopens the file and must
// find every object as last committed and every index, the rebuilt one included,
// naming the same objects in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbCrashChild.h"

using namespace orbtest;
using zk::qal::osdep::test::StartSelf;
using zk::qal::osdep::test::WaitFor;

namespace {

constexpr int kChildNotEnded = 6;

// Small enough that the rebuilt tree outgrows it several times over.
void SmallObjectCache() { COrbRecyclable::SetCacheSize(128 << 10, 16 << 10); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class RebuildCrashTest : public ClassObjectsTest {
 protected:
  void SetUp() override {
    fSize = COrbRecyclable::GetCacheSize();
    fReserve = COrbRecyclable::GetReserveSize();
    SmallObjectCache();
    ClassObjectsTest::SetUp();
  }
  void TearDown() override {
    ClassObjectsTest::TearDown();
    COrbRecyclable::SetCacheSize(fSize, fReserve);
  }

  // The child's work: B's own index dropped and built again, then committed, with
  // the point armed at the start ("start") or right before the commit ("commit").
  void rebuild(const std::string& point, const std::string& arm) {
    auto armPoint = [&point] {
      std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nCrash=true\n";
      cfxRefreshHook();
    };
    if (arm == "start") armPoint();
    db->removeIndexByTag(kClassB, kSizeTag, false);
    db->addIndex(kClassB, kSizeTag, kClassB, false, 0);
    if (arm == "start") std::_Exit(kChildNotEnded);
    if (arm == "commit") armPoint();
    if (!db->commit(0, false)) std::_Exit(kChildFailed);
  }

  int child(const std::string& point, const std::string& arm) {
    return WaitFor(StartSelf("RebuildCrashTest.Child", {{"CFX_REBUILD_POINT", point}, {"CFX_REBUILD_ARM", arm}}));
  }

  // Every object of B with its number and size, read through the reopened file,
  // and every index of the hierarchy consistent with the objects.
  void expectState(const std::map<int32_t, std::pair<int32_t, int32_t>>& model) {
    reopen();
    std::map<int32_t, std::pair<int32_t, int32_t>> found;
    for (int32_t id : walk(kClassB, false, nullptr, 0)) {
      TOrbSwizzler<Item> item = byID(id);
      ASSERT_TRUE(item) << "object " << id;
      found[id] = {item->number, item->size};
    }
    EXPECT_EQ(found, model);
    EXPECT_TRUE(CheckConsistency(db, {kClassA, kClassB, kClassC}));
    const std::string journal = ReadFile(path + ".jnl");
    EXPECT_TRUE(journal.empty()) << journal.size() << " bytes left in the journal";
  }

 private:
  int32_t fSize = 0;
  int32_t fReserve = 0;
};

}  // namespace

TEST_F(RebuildCrashTest, Child) {
  const char* arm = std::getenv("CFX_REBUILD_ARM");
  if (arm == nullptr) GTEST_SKIP() << "runs only as the child of a rebuild crash test";
  const std::string point = std::getenv("CFX_REBUILD_POINT");
  if (!point.empty() && !cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  try {
    rebuild(point, arm);
  } catch (int32_t error) {
    std::fprintf(stderr, "child failed with %d\n", int(error));
    std::_Exit(kChildFailed);
  }
  db->close();
  std::_Exit(kChildDone);
}

// The base: B's objects with falling sizes and rising numbers, each held by four
// (one changed leaf per tree and batch: changed leaves stay until their commit).
// Then the rebuild ended inside its first recycling commit at each point where the
// file holds part of it, ended inside its final commit, and let finish.
TEST_F(RebuildCrashTest, ARebuildEndedAtACommitPointLeavesEveryIndexConsistent) {
  const int32_t count = 2500;
  std::map<int32_t, std::pair<int32_t, int32_t>> model;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t number = i / 4;
    const int32_t size = count - i;
    model[add(kClassB, number, size)->getID()] = {number, size};
    if (i % 250 == 249) commit();
  }
  ASSERT_EQ(db->close(), 0);
  const std::string base = ReadFile(path);
  struct Case {
    const char* point;
    const char* arm;
    int expected;
  };
  const Case cases[] = {{"PostBeginCommit", "start", 0}, {"PartialDBWrite", "start", 0},
                        {"PreJournalCleanse", "start", 0}, {"PartialDBWrite", "commit", 0},
                        {"", "none", kChildDone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.arm << " at " << c.point);
    if (db && db->isOpen()) {
      ASSERT_EQ(db->close(), 0);
    }
    WriteFile(path, base);
    std::remove((path + ".jnl").c_str());
    const int status = child(c.point, c.arm);
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    ASSERT_EQ(status, c.expected) << (status == kChildNotEnded ? "the rebuild made no recycling commit" : "");
    db.assign(new ClassDatabase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
    expectState(model);
  }
}
