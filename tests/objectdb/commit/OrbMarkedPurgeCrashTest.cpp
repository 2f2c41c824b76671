// Crash safety of commits over records committed with the removal mark (the
// persistent flag 0x2000): "purge" removes marked records, takes the mark off
// another one and edits it (a removal undone); "edit" changes a marked record that
// keeps its mark and is rewritten in place. Both change unmarked records too. The
// child is ended at each commit point; the reopened file must be the last commit
// byte for byte, marks included, and pass the consistency walk.
//
// The object cache is small and the file larger than the block cache, so the file
// is written while the commit runs, not only at its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbCrashChild.h"
#include "tests/objectdb/OrbDatabaseFixture.h"
#include "tests/objectdb/commit/OrbDurableStore.h"

namespace orbtest {
namespace {

using zk::qal::osdep::test::StartSelf;
using zk::qal::osdep::test::WaitFor;

constexpr uint16_t kMark = kOrbTemporaryFlag;

std::string MarkedStorePath() { return cfxtest::TestDir() + "/marked.cfx"; }

// A record the model says is there.
TOrbSwizzler<Rec> Existing(COrbDatabaseBase* db, int32_t serial) {
  TOrbSwizzler<Rec> rec = FindSerial(db, serial);
  if (!rec) OrbFailure(kOrbErrNotFound, "a record of the model is missing");
  return rec;
}

// Which records the purge commit touches, from the base's model: ungrouped records
// marked and purged, one marked record whose mark is taken off and that is edited,
// and unmarked records that change.
struct Roles {
  std::vector<int32_t> purged;
  int32_t restored = 0;
  std::vector<int32_t> changed;
};

Roles RolesOf(const StoreState& base) {
  Roles roles;
  int32_t k = 0;
  for (const auto& [serial, entry] : base) {
    if (serial == 0 || entry.grouped) continue;
    if (k % 4 == 1) roles.purged.push_back(serial);
    if (k % 4 == 3 && roles.restored == 0) roles.restored = serial;
    if (k % 4 == 2) roles.changed.push_back(serial);
    ++k;
  }
  return roles;
}

std::vector<int32_t> Marked(const Roles& roles) {
  std::vector<int32_t> marked = roles.purged;
  marked.push_back(roles.restored);
  return marked;
}

// The store after the second commit: "purge" removes the purged records and
// edits the restored one; "edit" edits the first purged one under its mark.
StoreState After(const std::string& scenario, StoreState state, const Roles& roles) {
  if (scenario == "purge") {
    for (int32_t serial : roles.purged) state.erase(serial);
    state[roles.restored].rank = 777001;
    state[roles.restored].text = StoreText(777001);
  } else {
    state[roles.purged[0]].rank = 777002;
    state[roles.purged[0]].text = StoreText(777002);
    state[roles.purged[0]].data = StoreBytes(777002);
  }
  for (int32_t serial : roles.changed) {
    state[serial].rank += 1000000;
    state[serial].data = StoreBytes(serial + 4321);
  }
  state[0].rank = kStoreBase + 2;
  return state;
}

// The child: "base" writes the base transactions and a commit that marks records;
// "purge" and "edit" run the second commit, with CFX_MARKED_POINT armed right
// before it.
void RunChild(const std::string& mode) {
  const char* pointText = std::getenv("CFX_MARKED_POINT");
  const std::string point = pointText != nullptr ? pointText : "";
  if (!point.empty() && !cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  SmallObjectCache();
  auto db = OpenStore(MarkedStorePath(), mode == "base");
  if (!db) std::_Exit(kChildFailed);
  const Roles roles = RolesOf(StoreWriter(kStoreSeed).modelAfter(kStoreBase));
  try {
    if (mode == "base") {
      StoreWriter::Create(db);
      for (int32_t n = 1; n <= kStoreBase; ++n) StoreWriter(kStoreSeed).run(db, n);
      for (int32_t serial : Marked(roles)) Existing(db, serial)->setTemporary(true);
      const int32_t committed = kStoreBase + 1;
      Existing(db, 0)->setValue(kRankTag, kOrbLongType, &committed);
      if (!db->commit(0, false)) std::_Exit(kChildFailed);
    } else if (mode == "purge") {
      for (int32_t serial : roles.purged) {
        TOrbSwizzler<Rec> rec = Existing(db, serial);
        rec->setTemporary(false);
        db->removeObject(rec, true);
      }
      TOrbSwizzler<Rec> rec = Existing(db, roles.restored);
      rec->setTemporary(false);
      const int32_t rank = 777001;
      rec->setValue(kRankTag, kOrbLongType, &rank);
      COrbPersistGate gate(rec, kOrbWriteGate);
      rec->text.setText(StoreText(777001).c_str());
    } else {
      TOrbSwizzler<Rec> rec = Existing(db, roles.purged[0]);
      const int32_t rank = 777002;
      rec->setValue(kRankTag, kOrbLongType, &rank);
      COrbPersistGate gate(rec, kOrbWriteGate);
      rec->text.setText(StoreText(777002).c_str());
      const std::vector<unsigned char> bytes = StoreBytes(777002);
      rec->data.createBlob(bytes.data(), int32_t(bytes.size()));
    }
    if (mode != "base") {
      for (int32_t serial : roles.changed) {
        TOrbSwizzler<Rec> rec = Existing(db, serial);
        const int32_t rank = rec->rank + 1000000;
        rec->setValue(kRankTag, kOrbLongType, &rank);
        COrbPersistGate gate(rec, kOrbWriteGate);
        const std::vector<unsigned char> bytes = StoreBytes(serial + 4321);
        rec->data.createBlob(bytes.empty() ? nullptr : bytes.data(), int32_t(bytes.size()));
      }
      const int32_t committed = kStoreBase + 2;
      Existing(db, 0)->setValue(kRankTag, kOrbLongType, &committed);
      if (!point.empty()) {
        std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nCrash=true\n";
        cfxRefreshHook();
      }
      if (!db->commit(0, false)) std::_Exit(kChildFailed);
    }
    db->close();
  } catch (int32_t error) {
    std::fprintf(stderr, "child failed with %d\n", int(error));
    std::_Exit(kChildFailed);
  }
  std::_Exit(kChildDone);
}

int Child(const std::string& mode, const std::string& point) {
  return WaitFor(StartSelf("OrbMarkedPurgeChild.Run", {{"CFX_MARKED_MODE", mode}, {"CFX_MARKED_POINT", point}}));
}

// The store, the serials that carry the mark, and the consistency walk.
struct Found {
  StoreState state;
  std::set<int32_t> marked;
};

Found Reopen() {
  SmallObjectCache();
  Found found;
  auto db = OpenStore(MarkedStorePath(), false);
  EXPECT_TRUE(db);
  if (!db) return found;
  found.state = ReadStore(db);
  for (const auto& [serial, entry] : found.state)
    if (serial >= 0 && (Existing(db, serial)->getFlags() & kMark) != 0) found.marked.insert(serial);
  EXPECT_TRUE(CheckConsistency(db, StoreClasses()));
  db->close();
  return found;
}

}  // namespace

TEST(OrbMarkedPurgeChild, Run) {
  const char* mode = std::getenv("CFX_MARKED_MODE");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  RunChild(mode);
}

TEST(OrbMarkedPurgeCrash, EveryCommitPointLeavesTheMarkedRecordsAsCommitted) {
  ASSERT_EQ(Child("base", ""), kChildDone);
  const auto base = ReadFile(MarkedStorePath());
  ASSERT_GT(base.size(), 200000u);
  const Roles roles = RolesOf(StoreWriter(kStoreSeed).modelAfter(kStoreBase));
  ASSERT_GE(roles.purged.size(), 3u);
  ASSERT_NE(roles.restored, 0);
  const Found before = Reopen();
  ASSERT_EQ(before.state.at(0).rank, kStoreBase + 1);
  const std::vector<int32_t> marked = Marked(roles);
  ASSERT_EQ(before.marked, std::set<int32_t>(marked.begin(), marked.end()));
  ASSERT_TRUE(ReadFile(MarkedStorePath()) == base) << "a reopening changed the file";

  for (const std::string scenario : {"purge", "edit"}) {
    SCOPED_TRACE(scenario);
    // The whole commit: purged records go with their marks, an edit under the
    // mark keeps it.
    WriteFile(MarkedStorePath(), base);
    ASSERT_EQ(Child(scenario, ""), kChildDone);
    const Found after = Reopen();
    EXPECT_TRUE(SameStore(after.state, After(scenario, before.state, roles)));
    EXPECT_EQ(after.marked, scenario == "purge" ? std::set<int32_t>{} : before.marked);

    bool torn = false;
    for (const char* point : kCommitPoints) {
      SCOPED_TRACE(point);
      WriteFile(MarkedStorePath(), base);
      const int status = Child(scenario, point);
      if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
      ASSERT_EQ(status, 0) << "the child did not end at the point";
      if (ReadFile(MarkedStorePath()) != base) torn = true;
      const Found found = Reopen();
      EXPECT_TRUE(SameStore(found.state, before.state));
      EXPECT_EQ(found.marked, before.marked);
      EXPECT_TRUE(ReadFile(MarkedStorePath()) == base) << "the file differs from the last commit";
      EXPECT_FALSE(Exists(MarkedStorePath() + ".jnl") && !ReadFile(MarkedStorePath() + ".jnl").empty());
      EXPECT_FALSE(Exists(cfxtest::TestDir() + "/marked.jnl.init"));
    }
    EXPECT_TRUE(torn) << "no point was reached with the file partly written";
  }
}

}  // namespace orbtest
