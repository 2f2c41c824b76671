// The checksummed ini store: creation, digest checks, quarantine, bounded
// copies, saving, and exclusion of a second holder in another process.
#include "support/CcfIniMgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/Md5.h"
#include "tests/support/store/StoreTestUtil.h"
#include "tests/common/ChildProcess.h"
#include "zk/qal/String.h"

namespace {

using storetest::Exists;
using storetest::Hex;
using storetest::ModeOf;
using storetest::PathOf;
using storetest::ReadBytes;
using storetest::W;
using storetest::WriteBytes;
namespace child = zk::qal::osdep::test;

// The constructor takes readOnly second, while this helper takes it last. The store lives on the
// heap so that a test can end it early with reset().
std::unique_ptr<CcfIniMgr> Open(const std::string& path, const uint8_t* digest = nullptr,
                                bool autoSave = true, bool escape = false, bool readOnly = false) {
  return std::make_unique<CcfIniMgr>(zk::qal::ANSIString(path.c_str()), readOnly, digest, autoSave, escape);
}

// The constructor's rejection: the int32_t 1, and nothing else.
int32_t Rejection(const std::string& path, const uint8_t* digest = nullptr) {
  try {
    // The returned store is a temporary that dies at the end of this statement, so an accepted
    // open has already closed again when 0 is returned. An exception of any other type passes
    // through and fails the test.
    Open(path, digest);
  } catch (int32_t code) {
    return code;
  }
  return 0;
}

// The date goes after the full file name, so x.ini keeps its extension in the middle of the
// quarantine name.
std::string TodaysQuarantineName(const std::string& path) { return path + cfxtest::DateSuffix() + ".bad"; }

TEST(IniStore, CreatesAMissingFileAndDirectoryWithPrivateModes) {
  const std::string dir = PathOf("new");
  const std::string path = dir + "/settings.ini";
  {
    auto store = Open(path);
    // The file is there as soon as the open returns, before anything has been put into it.
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ModeOf(dir), 0755u);
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(store->PutString("Main", "Key", "value", 0), S_OK);
  }
  // Read only after the scope above has ended the store, because by then the change must be on
  // disk.
  EXPECT_EQ(ReadBytes(path), "[Main]\nKey = value\n\n");
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(IniStore, SavingKeepsTheModeOfAnExistingFile) {
  const std::string path = PathOf("own.ini");
  WriteBytes(path, "[A]\nx = 1\n");
  // 0600 differs from the 0644 that a new file gets, so a save that recreated the file with the
  // default mode would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    auto store = Open(path);
    ASSERT_EQ(store->PutString("A", "y", "2", 0), S_OK);
  }
  EXPECT_EQ(ReadBytes(path), "[A]\nx = 1\ny = 2\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(IniStore, WithoutAutoSaveNothingIsWritten) {
  const std::string path = PathOf("kept.ini");
  WriteBytes(path, "[A]\nx = 1\n");
  {
    // The false is autoSave. The put below still succeeds, but it changes only the document in
    // memory, and the file keeps x = 1.
    auto store = Open(path, nullptr, false);
    ASSERT_EQ(store->PutString("A", "x", "2", 0), S_OK);
  }
  EXPECT_EQ(ReadBytes(path), "[A]\nx = 1\n");
}

TEST(IniStore, ChecksumEqualsTheSystemToolAndOpensTheFileAgain) {
  const std::string path = PathOf("digest.ini");
  uint8_t* digest = nullptr;
  {
    auto store = Open(path);
    ASSERT_EQ(store->PutString("Section", "Key", "a value", 1), S_OK);
    // The put above has to be part of this digest. The comparison with the tool further down reads
    // the file once the store is gone, so the two agree only if the digest covers the bytes that
    // were finally saved.
    ASSERT_EQ(store->GetChecksum(&digest), S_OK);
    ASSERT_NE(digest, nullptr);
    char value[32];
    EXPECT_EQ(store->GetString("Section", "Key", value, sizeof value), S_OK) << "reloaded after the save";
    EXPECT_STREQ(value, "a value");
  }
  // GetChecksum hands its array over to the caller. Owning it here frees it with delete[] on every
  // way out of the test, while the raw pointer stays usable below.
  std::unique_ptr<uint8_t[]> owned(digest);
  const std::string tool = storetest::SystemMd5(path);
  // SystemMd5 gives an empty text when the tool cannot run. Only this comparison is then left out,
  // and the side file checks still run.
  if (!tool.empty()) {
    EXPECT_EQ(Hex(digest), tool);
  }
  // The side file as an owner writes it, and the next open checks against it.
  const std::string side = zk::qal::ANSIString(CcfIniMgr::DigestFilePath(zk::qal::String(path.c_str()))).c_str();
  EXPECT_EQ(side, PathOf("digest.cf5"));
  // The side file holds the raw digest bytes, not their hex text.
  WriteBytes(side, std::string(reinterpret_cast<const char*>(digest), zk::qal::kMd5Size));
  EXPECT_NO_THROW(Open(path, digest));

  // A changed byte: refused, and the file and side file stay as they are.
  std::string content = ReadBytes(path);
  // One byte is overwritten and the length stays the same, so a check of the size alone would not
  // see the change.
  content[content.size() - 2] = 'X';
  WriteBytes(path, content);
  // A digest mismatch rejects the open but leaves the file in place, unlike unreadable content,
  // which is moved aside.
  EXPECT_EQ(Rejection(path, digest), 1);
  EXPECT_EQ(ReadBytes(path), content);
  EXPECT_TRUE(Exists(side));
}

TEST(IniStore, ChecksumOfACleanFileIsItsDigestOnDisk) {
  const std::string path = PathOf("clean.ini");
  // There are no spaces around the equals sign and a comment follows the value, so a rewrite in
  // the "key = value" form that puts produce would show in both the bytes and the digest.
  const std::string content = "[S]\nk=v ; as written by hand\n";
  WriteBytes(path, content);
  uint8_t expected[zk::qal::kMd5Size];
  zk::qal::ComputeMd5(content.data(), content.size(), expected);
  // The digest computed from the hand-written bytes is also the one the open must accept, so
  // GetChecksum below is asked on a document that was checked and never changed.
  auto store = Open(path, expected);
  uint8_t* digest = nullptr;
  ASSERT_EQ(store->GetChecksum(&digest), S_OK);
  std::unique_ptr<uint8_t[]> owned(digest);
  EXPECT_EQ(Hex(digest), Hex(expected));
  EXPECT_EQ(ReadBytes(path), content) << "a clean document is not rewritten";
  EXPECT_EQ(store->GetChecksum(nullptr), E_POINTER);
}

TEST(IniStore, UnreadableContentIsQuarantinedUnderTodaysName) {
  const std::string path = PathOf("x.ini");
  const std::string side = PathOf("x.cf5");
  // The explicit length of 8 is needed because the text contains zero bytes. Built from the
  // literal alone, the string would end after the opening bracket. The bytes are a UTF-16
  // little-endian mark followed by [A].
  WriteBytes(path, std::string("\xFF\xFE[\0A\0]\0", 8));
  WriteBytes(side, "0123456789abcdef");
  // No digest is passed, so the rejection comes from the content and not from a mismatch with the
  // side file.
  EXPECT_EQ(Rejection(path), 1);
  EXPECT_FALSE(Exists(path));
  // The side file goes together with the content it described. Left behind, it would stand beside
  // a new file that it does not match.
  EXPECT_FALSE(Exists(side));
  EXPECT_EQ(ReadBytes(TodaysQuarantineName(path)), std::string("\xFF\xFE[\0A\0]\0", 8));
  // The lock was released: the next holder starts a new file.
  auto store = Open(path);
  EXPECT_EQ(store->GetSectionCount(), 0u);
}

// Failures that say nothing about the content never move the file aside.
TEST(IniStore, ReadFailuresRejectWithoutQuarantine) {
  const std::string directory = PathOf("dir.ini");
  // A directory under the ini name makes the read fail without any content to judge. The code is
  // the same 1 as for bad content, so only the missing quarantine name tells the cases apart.
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  EXPECT_EQ(Rejection(directory), 1);
  EXPECT_TRUE(Exists(directory));
  EXPECT_FALSE(Exists(TodaysQuarantineName(directory)));

  const std::string plain = PathOf("plain");
  WriteBytes(plain, "not a directory");
  // The parent is a regular file, so the store can create neither the folder nor the file below
  // it.
  EXPECT_EQ(Rejection(plain + "/under.ini"), 1);
  EXPECT_EQ(ReadBytes(plain), "not a directory");
}

TEST(IniStore, ReadOnlyOnlyLocks) {
  const std::string path = PathOf("absent.ini");
  { auto store = Open(path, nullptr, true, false, true); }
  // A missing file is no error for a read-only open, and it is not created even though autoSave is
  // on.
  EXPECT_FALSE(Exists(path));
  // The lock lies beside the file, where only its owner can open it.
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
}

// What another user could plant at the file's name is refused at once (a FIFO
// never stalls the open) and left as it is; nothing behind a link changes.
TEST(IniStore, PlantedLinksAndFifosAreRejectedUntouched) {
  const std::string victim = PathOf("victim");
  WriteBytes(victim, "[V]\nk = v\n");
  // The link leads to a well-formed ini file, so the refusal must come from the link itself and
  // not from what it points to.
  const std::string link = PathOf("link.ini");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = PathOf("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  for (const std::string& path : {link, fifo}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Rejection(path), 1);
    EXPECT_FALSE(Exists(TodaysQuarantineName(path)));
  }
  EXPECT_EQ(ReadBytes(victim), "[V]\nk = v\n");
  struct stat info;
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(IniStore, CopiesAreBoundedByTheCallersBuffer) {
  const std::string path = PathOf("copy.ini");
  // In the file the value holds a backslash and the letter t. Without escape handling both
  // characters come back as they are; with it they become one tab.
  WriteBytes(path, "[Sect]\nname = \"quoted\\tvalue\"\n");
  auto raw = Open(path, nullptr, false, false);
  char buffer[64];
  EXPECT_EQ(raw->GetString("Sect", "name", buffer, sizeof buffer), S_OK);
  EXPECT_STREQ(buffer, "quoted\\tvalue");
  // Ends the first store before the second one opens the same path, so the two never hold it at
  // once.
  raw.reset();
  auto store = Open(path, nullptr, false, true);
  EXPECT_EQ(store->GetString("Sect", "name", buffer, sizeof buffer), S_OK);
  EXPECT_STREQ(buffer, "quoted\tvalue");

  // The unescaped value has 6 + 1 + 5 = 12 characters and needs 13 bytes with its terminator. Size
  // 13 therefore just fits, while 12 fails and leaves an empty string instead of a cut-off value.
  const struct {
    HRESULT expected;
    uint32_t size;
    const char* after;
  } cases[] = {{S_OK, 13, "quoted\tvalue"}, {E_NOT_SUFFICIENT_BUFFER, 12, ""}, {E_NOT_SUFFICIENT_BUFFER, 1, ""}};
  for (const auto& c : cases) {
    // The fill makes a write past the limit visible: with size 12, buffer[12] must still be '#'
    // after the call.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(store->GetString("Sect", "name", buffer, c.size), c.expected) << c.size;
    EXPECT_STREQ(buffer, c.after) << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer of " << c.size;
  }
  // Sections and items are counted from 1. "Sect" needs 5 bytes with its terminator, so 4 is one
  // too few.
  EXPECT_EQ(store->GetSectionName(1, buffer, 5), S_OK);
  EXPECT_STREQ(buffer, "Sect");
  EXPECT_EQ(store->GetSectionName(1, buffer, 4), E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(store->GetItemName("Sect", 1, buffer, sizeof buffer), S_OK);
  EXPECT_STREQ(buffer, "name");
}

TEST(IniStore, ResultsOfAbsentItemsAndNullArguments) {
  auto store = Open(PathOf("codes.ini"));
  char buffer[16];
  ASSERT_EQ(store->PutString("S", "k", "v", 0), S_OK);
  EXPECT_EQ(store->ItemExists("S", "k"), S_OK);
  EXPECT_EQ(store->ItemExists("S", "other"), E_FAIL);
  EXPECT_EQ(store->SectionExists(nullptr), E_POINTER);
  // A null name yields a count of 0 here, because this method returns the number itself and has no
  // room for an error code.
  EXPECT_EQ(store->GetItemCount(nullptr), 0u);
  EXPECT_EQ(store->GetItemCount("S"), 1u);
  EXPECT_EQ(store->GetSectionName(2, buffer, sizeof buffer), E_FAIL);
  // The null buffer is reported ahead of the size of 0, so the result is E_POINTER and not
  // E_NOT_SUFFICIENT_BUFFER.
  EXPECT_EQ(store->GetSectionName(1, nullptr, 0), E_POINTER);
  EXPECT_EQ(store->GetItemName(nullptr, 1, buffer, sizeof buffer), E_POINTER);
  EXPECT_EQ(store->GetItemName("S", 2, buffer, sizeof buffer), E_FAIL);
  EXPECT_EQ(store->GetString("S", "none", buffer, sizeof buffer), E_FAIL);
  EXPECT_EQ(store->GetString("S", nullptr, buffer, sizeof buffer), E_POINTER);
  EXPECT_EQ(store->PutString("S", "k", nullptr, 0), E_POINTER);
  // An equals sign separates key and value in the file, so a key containing one could not be read
  // back under its own name.
  EXPECT_EQ(store->PutString("S", "bad=key", "v", 0), E_FAIL);
  EXPECT_EQ(store->RemoveItem("S", "none"), E_FAIL);
  EXPECT_EQ(store->RemoveItem("S", "k"), S_OK);
  EXPECT_EQ(store->RemoveSection("none"), E_FAIL);
  // The section outlives its last item: k is already gone, yet removing S still succeeds.
  EXPECT_EQ(store->RemoveSection("S"), S_OK);
  EXPECT_EQ(store->RemoveSection(nullptr), E_POINTER);
}

TEST(IniStore, NamesOfLockAndSideFile) {
  EXPECT_STREQ(CcfIniMgr::LockFilePath("/a/b.ini").c_str(), "/a/b.ini.lock");
  // The path is cut at its last dot before .cf5 is added, so only the last of several extensions
  // goes. Without a dot, .cf5 is simply appended. The search covers the whole path, folder names
  // included.
  const struct {
    const wchar_t* path;
    const wchar_t* side;
  } cases[] = {{L"/d/x.ini", L"/d/x.cf5"}, {L"/d/x", L"/d/x.cf5"}, {L"/d.e/x", L"/d.cf5"}, {L"/d/x.a.b", L"/d/x.a.cf5"}};
  for (const auto& c : cases) EXPECT_EQ(W(CcfIniMgr::DigestFilePath(c.path)), c.side);
}

TEST(IniStore, GuidTextWithOrWithoutBraces) {
  const zk::qal::String braced(L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  zk::qal::Guid guid;
  CcfIniMgr::GuidFromString(L"01234567-89ab-cdef-0123-456789abcdef", guid);
  EXPECT_EQ(W(CcfIniMgr::GuidToString(guid)), W(braced));
  CcfIniMgr::GuidFromString(braced, guid);
  EXPECT_EQ(W(CcfIniMgr::GuidToString(guid)), W(braced));
  // The guid still holds the value parsed before. Text that is too short must reset it to all
  // zeros and not leave the old value standing.
  CcfIniMgr::GuidFromString(L"{01234567-89AB}", guid);
  EXPECT_EQ(W(CcfIniMgr::GuidToString(guid)), L"{00000000-0000-0000-0000-000000000000}");
}

// Run only as a child: opens the store named by the environment, then leaves
// the file "opened" beside it.
TEST(IniStoreChild, OpenAndMark) {
  const char* path = std::getenv("CFX_STORE_PATH");
  if (path == nullptr) GTEST_SKIP() << "runs only as a child of the ini store tests";
  auto store = Open(path);
  // Written only after Open has returned, so the marker proves that this process got hold of the
  // store.
  WriteBytes(PathOf("opened"), "");
}

TEST(IniStore, ASecondHolderInAnotherProcessWaits) {
  const std::string path = PathOf("shared.ini");
  auto store = Open(path);
  const pid_t other = child::StartSelf("IniStoreChild.OpenAndMark", {{"CFX_STORE_PATH", path}});
  // Gives the child time to start and reach the open while this process still holds the store.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  EXPECT_FALSE(Exists(PathOf("opened"))) << "the second holder did not wait";
  // A child that had crashed or skipped would leave no marker either, so it must also be shown to
  // be still running.
  EXPECT_FALSE(child::HasEnded(other, status));
  // The child can get past its open only after this release, so it has to come before the wait for
  // the marker.
  store.reset();
  EXPECT_TRUE(child::WaitForFile(PathOf("opened")));
  EXPECT_EQ(child::WaitFor(other), 0);
}

}  // namespace
