// Files of callers: read and written with the caller's own rights through the
// service's private staged copy.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "source/Servers/Out/Server/cfxCallerFile.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Server/ServerFiles.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace svrtest {
namespace {

CcfxRpcCaller Local(uid_t user) {
  CcfxRpcCaller caller;
  caller.peerAddress = "127.0.0.1";
  caller.user = user;
  caller.userKnown = true;
  return caller;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(CallerFile, RemoteAndUnknownCallersAreRefused) {
  CcfxRpcCaller remote = Local(0);
  remote.local = false;
  EXPECT_EQ(cfxCheckFileCaller(remote), E_ACCESSDENIED);
  CcfxRpcCaller unknown = Local(0);
  unknown.userKnown = false;
  EXPECT_EQ(cfxCheckFileCaller(unknown), E_ACCESSDENIED);
  EXPECT_EQ(cfxCheckFileCaller(Local(::getuid())), S_OK);
}

TEST(CallerFile, TheCallersFileIsReachedWithTheCallersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's rights needs root";
  namespace fs = std::filesystem;
  const std::string dir = cfxtest::TestDir();
  ::chmod(dir.c_str(), 0755);  // the caller must be able to reach its own directory
  const std::string own = dir + "/nobody";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  const std::string closed = dir + "/root-only";
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0755);
  const std::string secret = dir + "/secret";
  std::ofstream(secret) << "root's";
  ::chmod(secret.c_str(), 0600);
  fs::create_symlink(dir + "/elsewhere", own + "/planted");

  CcfxStagedFile staged;
  ASSERT_EQ(staged.Create(), S_OK);
  std::ofstream(std::string(staged.Path().begin(), staged.Path().end())) << "exported";
  struct Case {
    const char* what;
    std::string path;
    HRESULT result;
  };
  const Case writes[] = {
      {"into the caller's own directory", own + "/out.cfx", S_OK},
      {"into a directory only root may write", closed + "/out.cfx", E_ACCESSDENIED},
      {"through a planted link", own + "/planted", E_ACCESSDENIED},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(staged.CopyToCaller(Local(kNobody), Wide(c.path).c_str()), c.result);
  }
  struct stat status {};
  ASSERT_EQ(::stat((own + "/out.cfx").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody) << "made as the caller";
  EXPECT_EQ(ReadFile(own + "/out.cfx"), "exported");
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
  EXPECT_FALSE(fs::exists(closed + "/out.cfx"));

  const Case reads[] = {
      {"the caller's own file", own + "/out.cfx", S_OK},
      {"a file only root may read", secret, E_ACCESSDENIED},
      {"a directory", own, E_ACCESSDENIED},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.what);
    CcfxStagedFile copy;
    ASSERT_EQ(copy.Create(), S_OK);
    EXPECT_EQ(copy.CopyFromCaller(Local(kNobody), Wide(c.path).c_str()), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(ReadFile(std::string(copy.Path().begin(), copy.Path().end())), "exported");
    }
  }
  EXPECT_EQ(::geteuid(), 0u) << "the thread's rights are back";
  std::ofstream probe(closed + "/probe");
  EXPECT_TRUE(probe.good());
}

// A FIFO named for an import or an export is refused at once: opening one
// waits for its other end, which would hold a worker (and the stop) for good.
// A case that waits anyway is released by opening the other end, and fails.
TEST(CallerFile, AFifoIsRefusedWithoutWaiting) {
  const std::string fifo = cfxtest::TestDir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const CcfxRpcCaller caller = Local(::getuid());
  struct Case {
    const char* what;
    bool importing;
  } cases[] = {{"an import reading it", true}, {"an export writing it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CcfxStagedFile staged;
    ASSERT_EQ(staged.Create(), S_OK);
    auto copy = std::async(std::launch::async, [&] {
      return c.importing ? staged.CopyFromCaller(caller, Wide(fifo).c_str())
                         : staged.CopyToCaller(caller, Wide(fifo).c_str());
    });
    if (copy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits for the FIFO's other end";
      const int other = ::open(fifo.c_str(), (c.importing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      if (other >= 0) ::close(other);
    }
    EXPECT_EQ(copy.get(), E_ACCESSDENIED);
  }
}

// A full disk on either side of the staged copy: the copy says it failed, never
// that it succeeded with part of the file, and a failed export leaves the
// caller's old file whole. The disk is a small tmpfs in a child's private mount
// namespace.
TEST(CallerFile, ACopyThatFillsTheDiskFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  namespace fs = std::filesystem;
  const std::string dir = cfxtest::TestDir();
  const std::string full = dir + "/full";
  fs::create_directories(full);
  const std::string big = dir + "/big.cfx";
  std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'x');
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0)
      std::_Exit(kChildNoNamespace);
    // Export: the staged file is whole, the caller's disk fills.
    CcfxStagedFile staged;
    if (staged.Create() != S_OK) std::_Exit(kChildFailed);
    fs::copy_file(big, std::string(staged.Path().begin(), staged.Path().end()), fs::copy_options::overwrite_existing);
    const std::string out = full + "/out.cfx";
    std::ofstream(out) << "old bytes";
    ::chmod(out.c_str(), 0640);
    // A link planted where the export writes its new file, pointing out of the disk.
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "victim";
    const std::string temporary = out + ".cfx-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    fs::create_symlink(victim, temporary);
    const HRESULT exported = staged.CopyToCaller(Local(::getuid()), Wide(out).c_str());
    EXPECT_TRUE(FAILED(exported)) << std::hex << exported;
    EXPECT_TRUE(ReadFile(out) == "old bytes") << "the old file is whole";
    EXPECT_EQ(ReadFile(victim), "victim");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << "nothing left beside the file";
    // A small export fits: it replaces the old file, keeps its mode, and does
    // not follow a link planted again.
    fs::create_symlink(victim, temporary);
    CcfxStagedFile small;
    if (small.Create() != S_OK) std::_Exit(kChildFailed);
    std::ofstream(std::string(small.Path().begin(), small.Path().end())) << "new bytes";
    EXPECT_EQ(small.CopyToCaller(Local(::getuid()), Wide(out).c_str()), S_OK);
    EXPECT_EQ(ReadFile(out), "new bytes");
    EXPECT_EQ(ReadFile(victim), "victim");
    EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0640));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    fs::remove(out);
    // Import: the service's own staging disk fills.
    ::setenv("TMPDIR", full.c_str(), 1);
    CcfxStagedFile copy;
    if (copy.Create() != S_OK) std::_Exit(kChildFailed);
    const HRESULT imported = copy.CopyFromCaller(Local(::getuid()), Wide(big).c_str());
    EXPECT_TRUE(FAILED(imported)) << std::hex << imported;
    std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
  }
  const int status = zk::qal::osdep::test::WaitFor(child);
  if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace here (qemu-arm cannot give one)";
  EXPECT_EQ(status, kChildDone) << "see the child's failures above";
}

TEST(CallerFile, AnExportWhoseSyncFailsLeavesTheOldFileWhole) {
  namespace fs = std::filesystem;
  const std::string dir = cfxtest::TestDir() + "/sync";
  fs::create_directories(dir);
  const std::string out = dir + "/out.cfx";
  std::ofstream(out) << "old bytes";
  CcfxStagedFile staged;
  ASSERT_EQ(staged.Create(), S_OK);
  std::ofstream(std::string(staged.Path().begin(), staged.Path().end())) << "new bytes";
  stubtest::ArmPointsOf("CcfxStagedFile::Sync");
  const HRESULT failed = staged.CopyToCaller(Local(::getuid()), Wide(out).c_str());
  stubtest::ArmPointsOf("");
  EXPECT_EQ(failed, E_FAIL);
  EXPECT_EQ(ReadFile(out), "old bytes");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"out.cfx"}) << "the unsynced new file is gone";
  // The same export with the sync let through replaces the file.
  EXPECT_EQ(staged.CopyToCaller(Local(::getuid()), Wide(out).c_str()), S_OK);
  EXPECT_EQ(ReadFile(out), "new bytes");
}

}  // namespace
}  // namespace svrtest
