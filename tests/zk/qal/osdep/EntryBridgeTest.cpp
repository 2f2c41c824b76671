// The entry-library binding reads a fixed file under /etc. Each case runs in a
// forked child with a private mount namespace whose /etc is a writable layer
// over the real one (or, where layering is refused, an empty tmpfs), so the
// machine's own /etc is never written; a new process also gives the bridge's
// process-wide state a fresh start.
#include "zk/qal/osdep/EntryBridge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cwchar>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/common/TestDir.h"
#include "tests/zk/qal/osdep/FileTestUtil.h"

namespace {

using zk::qal::osdep::BridgeGuid;
using zk::qal::osdep::test::InTestDir;
using zk::qal::osdep::test::WriteFile;

// The build supplies this macro: the directory that holds the libraries the bridge is to load.
const std::string kLibraryDir = CFX_TEST_LIBRARY_DIR;
constexpr const char* kDirFile = "/etc/torvane/cfx/cfx.dir";
// The cast is needed because the value has its top bit set and does not fit a positive int32_t.
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);
// Exit status by which the child reports a failed setup; it must differ from the 0 and 1 that tell
// how the checks went.
constexpr int kNoNamespace = 77;

// Gives the calling process its own /etc, and returns false as soon as a needed step is refused.
// It must run in the child only, since the process stays in the new namespace.
bool PrivateEtc(const std::string& scratch) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace may still share mount events with the old one. Making every mount private
  // first keeps the mounts below from appearing on the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Overlay needs its upper and work directories on one file system, so both are put on this fresh
  // tmpfs.
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
  const std::string upper = scratch + "/upper", work = scratch + "/work";
  ::mkdir(upper.c_str(), 0755);
  ::mkdir(work.c_str(), 0755);
  const std::string layers = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, layers.c_str()) != 0 &&
      ::mount("tmpfs", "/etc", "tmpfs", 0, "size=1m") != 0)
    return false;
  // The overlay may already show this directory from the real /etc, so EEXIST is success; on an
  // empty tmpfs it has to be made.
  return ::mkdir("/etc/torvane", 0755) == 0 || errno == EEXIST;
}

void WriteDirFile(const char* content) {
  ::mkdir("/etc/torvane/cfx", 0755);
  // Under the overlay a real file of the machine may show through; unlinking hides it in the upper
  // layer and leaves the original alone.
  if (content == nullptr) {
    ::unlink(kDirFile);
  } else {
    WriteFile(kDirFile, content);
  }
}

// Runs `checks` in a child whose directory file holds `content` (null: none).
void InPrivateEtc(const char* content, const std::function<void()>& checks) {
  const std::string scratch = InTestDir("/etc-layer");
  // Fails if the directory is still there, so a test that calls this twice removes it in between.
  // That rmdir works because the child's tmpfs was never mounted in the parent's namespace, where
  // the directory stays empty.
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  ::setenv("CFX_BRIDGE_LOG", InTestDir("/calls.log").c_str(), 1);
  // The environment is set before the fork so that the child inherits the log path.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!PrivateEtc(scratch)) ::_exit(kNoNamespace);
    WriteDirFile(content);
    // A failed ASSERT inside the checks only returns from the lambda, so control still reaches the
    // exit, where HasFailure turns it into status 1. Leaving by _exit keeps the child from running
    // the parent's remaining tests and exit handlers.
    checks();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died";
  if (WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "no private mount namespace here (needs root and unshare; "
                    "qemu-arm cannot give one)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks in the child failed; see above";
}

// Counts the log lines equal to `what` as a whole; a log that does not exist yet counts as 0.
int CallsOf(const std::string& what) {
  std::ifstream log(InTestDir("/calls.log"));
  int count = 0;
  for (std::string line; std::getline(log, line);) count += line == what;
  return count;
}

bool IsLoaded(const char* file) {
  // RTLD_NOLOAD yields a handle only if the library is already resident, but that handle adds a
  // reference. Without the dlclose, this probe itself would keep the library loaded and spoil
  // later checks.
  void* handle = ::dlopen((kLibraryDir + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Copies the text before handing it back to the bridge's own free function; null becomes a visible
// marker.
std::wstring Take(wchar_t* text) {
  std::wstring copy = text != nullptr ? text : L"(null)";
  cfxBridgeFree(text);
  return copy;
}

TEST(EntryBridge, BindsThroughTheDirectoryFileAndNestsStartAndFinish) {
  // The directory ends at the first blank, so the words after it and the second line must be
  // ignored.
  const std::string content = kLibraryDir + " more words\nsecond line\n";
  InPrivateEtc(content.c_str(), [] {
    ASSERT_NE(cfxGetStorageDirectory(), nullptr);
    EXPECT_EQ(std::string(cfxGetStorageDirectory()), kLibraryDir);

    // Starts and finishes are counted. The first start reaches the library and returns its 0x111;
    // the second only raises the count to 2, returns 0 and logs nothing.
    EXPECT_EQ(cfxBridgeInitialize(), 0x111);
    EXPECT_EQ(cfxBridgeInitialize(), 0);
    EXPECT_EQ(CallsOf("initialize"), 1);
    EXPECT_TRUE(cfxBridgeIsLoaded());

    // 4294967295 is 2^32 - 1; handled as signed, it would come out as -1.
    EXPECT_EQ(Take(cfxBridgeU32ToString(4294967295u)), L"4294967295");
    EXPECT_EQ(Take(cfxBridgeGuidToString(BridgeGuid{0xDEADBEEF, 1, 2, {}})), L"{DEADBEEF}");
    const BridgeGuid guid = cfxBridgeGuidFromString(L"{0000ABCD}");
    EXPECT_EQ(guid.data1, 0xABCDu);
    EXPECT_EQ(guid.data4[7], 0x5A);

    int32_t result = 0;
    EXPECT_NE(cfxBridgeGetConfiguration(3, L"store", &result), nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cfxBridgeGetConfiguration(3, L"none", &result), nullptr);
    EXPECT_EQ(result, kFail);
    cfxBridgeGetConfiguration(3, L"fail", &result);
    EXPECT_EQ(result, static_cast<int32_t>(0x80070005));
    // A null options pointer gets its own code, kPointer, rather than the general kFail.
    EXPECT_EQ(cfxBridgeGetConfigurationEx(nullptr, &result), nullptr);
    EXPECT_EQ(result, kPointer);
    const char options[60] = {};
    EXPECT_EQ(cfxBridgeGetConfigurationEx(options, &result), options);
    EXPECT_EQ(result, 1);

    // Brings the count from 2 to 1, so the library is neither called nor unloaded. The next finish
    // reaches 0, returns the library's 0x222 and closes both libraries; one more has nothing to
    // undo and gives kFail.
    EXPECT_EQ(cfxBridgeFinalize(), 0);
    EXPECT_EQ(CallsOf("finalize"), 0);
    EXPECT_TRUE(IsLoaded("libcfx.so"));
    EXPECT_EQ(cfxBridgeFinalize(), 0x222);
    EXPECT_EQ(CallsOf("finalize"), 1);
    EXPECT_FALSE(IsLoaded("libcfx.so"));
    EXPECT_FALSE(IsLoaded("libcfxutils.so"));
    EXPECT_EQ(cfxBridgeFinalize(), kFail);
  });
}

TEST(EntryBridge, LastUnbindingClosesTheLibrariesAndRereadsTheFile) {
  InPrivateEtc(kLibraryDir.c_str(), [] {
    // Loading is counted as well, even without a start: two loads need two unloads before the
    // libraries go.
    cfxLoadBridgeLibraries();
    cfxLoadBridgeLibraries();
    EXPECT_TRUE(IsLoaded("libcfxutils.so"));
    cfxUnloadBridgeLibraries();
    EXPECT_TRUE(IsLoaded("libcfxutils.so"));
    cfxUnloadBridgeLibraries();
    EXPECT_FALSE(IsLoaded("libcfxutils.so"));
    EXPECT_FALSE(IsLoaded("libcfx.so"));

    WriteDirFile("/elsewhere/");
    // The path read earlier was dropped with the last unload, so the new content counts. It is
    // returned as written, trailing slash included, though no library can be loaded from there.
    ASSERT_NE(cfxGetStorageDirectory(), nullptr);
    EXPECT_EQ(std::string(cfxGetStorageDirectory()), "/elsewhere/");
    EXPECT_FALSE(cfxBridgeIsLoaded());
  });
}

TEST(EntryBridge, WithoutADirectoryEverythingAnswersNeutrally) {
  InPrivateEtc(nullptr, [] {
    EXPECT_EQ(cfxGetStorageDirectory(), nullptr);
    EXPECT_FALSE(cfxBridgeIsLoaded());
    EXPECT_EQ(cfxBridgeU32ToString(1), nullptr);
    EXPECT_EQ(cfxBridgeGuidToString(BridgeGuid{}), nullptr);
    // With no pointer to return as null, the missing binding shows as a zeroed GUID.
    EXPECT_EQ(cfxBridgeGuidFromString(L"{1}").data1, 0u);
    int32_t result = 0;
    EXPECT_EQ(cfxBridgeGetConfiguration(0, L"store", &result), nullptr);
    EXPECT_EQ(result, kFail);
    cfxBridgeFree(nullptr);
    // Written later, the file is not read again within the process.
    WriteDirFile(kLibraryDir.c_str());
    EXPECT_EQ(cfxGetStorageDirectory(), nullptr);
  });
}

// The second directory getter answers the same text; the reader fills none of
// the eight further slots, and only the eighth answers its empty text.
TEST(EntryBridge, TheOtherDirectoryGettersAnswerWhatTheReaderKeeps) {
  using Getter = const char* (*)();
  const Getter slots[] = {cfxGetDirectorySlot1, cfxGetDirectorySlot2, cfxGetDirectorySlot3,
                          cfxGetDirectorySlot4, cfxGetDirectorySlot5, cfxGetDirectorySlot6,
                          cfxGetDirectorySlot7};
  // The cast gives both elements the type const char*; a bare nullptr would keep the list's type
  // from being deduced.
  for (const char* content : {"/opt/x more\n", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(content != nullptr ? content : "no file");
    ::rmdir(InTestDir("/etc-layer").c_str());
    InPrivateEtc(content, [&] {
      if (content == nullptr) {
        EXPECT_EQ(cfxGetInstallationDirectory(), nullptr);
      } else {
        ASSERT_NE(cfxGetInstallationDirectory(), nullptr);
        EXPECT_STREQ(cfxGetInstallationDirectory(), "/opt/x");
        EXPECT_STREQ(cfxGetInstallationDirectory(), cfxGetStorageDirectory());
      }
      for (const Getter slot : slots) EXPECT_EQ(slot(), nullptr);
      ASSERT_NE(cfxGetDirectorySlot8(), nullptr);
      EXPECT_STREQ(cfxGetDirectorySlot8(), "");
    });
  }
}

TEST(EntryBridge, DirectoryLongerThanItsLimitIsRefused) {
  // 1 + 1022 = 1023 characters still pass whole, while the 1501 below are refused with null
  // instead of being cut to fit.
  const std::string longest = "/" + std::string(1022, 'd');
  InPrivateEtc((longest + "\n").c_str(), [&] {
    ASSERT_NE(cfxGetStorageDirectory(), nullptr);
    EXPECT_EQ(std::string(cfxGetStorageDirectory()), longest);
  });
  ::rmdir(InTestDir("/etc-layer").c_str());
  const std::string tooLong = "/" + std::string(1500, 'd');
  InPrivateEtc(tooLong.c_str(), [] {
    EXPECT_EQ(cfxGetStorageDirectory(), nullptr);
    EXPECT_FALSE(cfxBridgeIsLoaded());
  });
}

}  // namespace
