// The text environment of the Windows builds over Win32, and the file stream's
// failures through the file-I/O seam.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/file/OrbTextEnv.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/objectdb/OrbFileDatabase.h"
#include "tests/objectdb/realtime/RealtimeTestDir.h"

namespace {

using orbrt::ReadText;
using orbrt::TestDir;
using orbrt::WriteText;

COrbTextEnv& Env() { return *COrbEnvironment::GetTextEnv(); }

// Widens char by char without a code page, which suits paths of ASCII characters.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The default value, code 0 with an empty message, stands for a call that raised nothing.
struct Failure {
  int32_t code = 0;
  std::string message;
};

// Turns an engine error, thrown as an int32_t, into a value the tests can compare. The message is
// copied while the error is being handled, since gLastMessage is global and a later failure may
// replace it. Exceptions of other types pass through and fail the test.
template <class Call>
Failure FailureOf(Call call) {
  try {
    call();
  } catch (int32_t code) {
    return {code, gLastMessage != nullptr ? gLastMessage : ""};
  }
  return {};
}

TEST(OrbTextEnv, ExistsAnswersFalseWithErrnoClearedForUnusablePaths) {
  TestDir dir;
  WriteText(dir.path("here.cfx"), "x");
  const std::wstring here = Wide(dir.path("here.cfx"));
  const std::wstring missing = Wide(dir.path("missing.cfx"));
  const std::wstring unconvertible = Wide(dir.path("a")) + L"\x4E2D\x6587";
  // Far beyond MAX_PATH, which is 260.
  const std::wstring overLong(5000, L'a');
  struct Case {
    const char* what;
    const wchar_t* path;
    int32_t expected;
  } cases[] = {
      {"null", nullptr, 0},          {"empty", L"", 0}, {"unconvertible", unconvertible.c_str(), 0},
      {"over-long", overLong.c_str(), 0}, {"missing", missing.c_str(), 0}, {"present", here.c_str(), 1},
  };
  for (const Case& c : cases) {
    // Starts from a nonzero errno, so that the zero expected afterwards proves that the call
    // cleared it, for the present file as well as for the unusable paths.
    errno = EINVAL;
    EXPECT_EQ(Env().fileExists(c.path), c.expected) << c.what;
    EXPECT_EQ(errno, 0) << c.what;
  }
}

TEST(OrbTextEnv, CreateEmptiesAnExistingFile) {
  TestDir dir;
  WriteText(dir.path("full.cfx"), "old bytes");
  EXPECT_NE(Env().createFile(Wide(dir.path("full.cfx")).c_str(), 0, 0), 0u);
  EXPECT_EQ(ReadText(dir.path("full.cfx")), "");
  EXPECT_NE(Env().createFile(Wide(dir.path("new.cfx")).c_str(), 0, 0), 0u);
  // Existence is asked for directly, because ReadText answers an empty string for a missing file
  // too.
  EXPECT_TRUE(Env().fileExists(Wide(dir.path("new.cfx")).c_str()));
}

// Every failing operation raises the system's code with the operation's message.
TEST(OrbTextEnv, FailuresCarryTheSystemCodeAndTheMessage) {
  TestDir dir;
  const std::wstring file = Wide(dir.path("held.cfx"));
  const std::wstring other = Wide(dir.path("other.cfx"));
  WriteText(dir.path("held.cfx"), "held");
  WriteText(dir.path("other.cfx"), "other");
  // Stays open until the loop is done: the first case gets its sharing violation from this handle.
  const OrbFileHandle reader = Env().openFile(file.c_str(), 0x80000000u);
  // The calls are stored here and run in the loop, one FailureOf for each. The rename goes from
  // other.cfx to held.cfx, a name already taken, and so must report ERROR_ALREADY_EXISTS instead
  // of replacing the file.
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
    const char* message;
  } cases[] = {
      {"a writing open while a reader holds the file",
       [&] { Env().openFile(file.c_str(), 0xC0000000u); }, ERROR_SHARING_VIOLATION, "File open failed!"},
      {"an open of a missing file", [&] { Env().openFile(Wide(dir.path("none.cfx")).c_str(), 0x80000000u); },
       ERROR_FILE_NOT_FOUND, "File open failed!"},
      {"a delete of a missing file", [&] { Env().deleteFile(Wide(dir.path("none.cfx")).c_str()); },
       ERROR_FILE_NOT_FOUND, "File delete failed!"},
      {"a rename over an existing name", [&] { Env().renameFile(COrbUnicode(other.c_str()), COrbUnicode(file.c_str())); },
       ERROR_ALREADY_EXISTS, "File rename failed!"},
  };
  for (const Case& c : cases) {
    const Failure failure = FailureOf(c.call);
    EXPECT_EQ(failure.code, c.code) << c.what;
    EXPECT_EQ(failure.message, c.message) << c.what;
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(reader));
  // The refused open and rename must have left both files as they were.
  EXPECT_EQ(ReadText(dir.path("held.cfx")), "held");
  EXPECT_EQ(ReadText(dir.path("other.cfx")), "other");
  // With a free target name the same source can be renamed, so the earlier refusal was due to the
  // target.
  EXPECT_NE(Env().renameFile(COrbUnicode(other.c_str()), COrbUnicode(Wide(dir.path("moved.cfx")).c_str())), 0u);
  EXPECT_EQ(ReadText(dir.path("moved.cfx")), "other");
}

// Fails one kind of call of the seam with a code.
class FailOne : public COrbFileIOObserver {
 public:
  // Takes effect on construction and keeps the former observer for the destructor to put back.
  // Instances must therefore end in the reverse order of their making, as nested scopes do.
  FailOne(OrbFileOp op, int32_t code) : fOp(op), fCode(code) { fFormer = OrbSetFileIOObserver(this); }
  ~FailOne() override { OrbSetFileIOObserver(fFormer); }
  // A nonzero answer makes the operation fail with that code; 0 lets it go ahead.
  int32_t before(OrbFileOp op, const char*, uint32_t, uint32_t) override { return op == fOp ? fCode : 0; }

 private:
  OrbFileOp fOp;
  int32_t fCode;
  COrbFileIOObserver* fFormer;
};

TEST(OrbTextEnv, TheFileStreamsStepsFailWithTheirMessagesThroughTheSeam) {
  struct Case {
    OrbFileOp op;
    const char* message;
  } cases[] = {
      {OrbFileOp::kWrite, "File write failed!"},
      {OrbFileOp::kSetLength, "Set file length failed!"},
      {OrbFileOp::kSync, "File flush failed!"},
  };
  for (const Case& c : cases) {
    // A new directory and database for each case keep one failed commit from affecting the next.
    TestDir dir;
    TOrbSwizzler<COrbDatabaseBase> db(new orbtest::FileDatabase);
    db->setFileSpec(COrbString(dir.path("seam.cfx").c_str()));
    ASSERT_EQ(db->create(), 0);
    ASSERT_EQ(db->open(kOrbPermReadWrite, true), 0);
    // The added object gives the commit something to write, so that it reaches the step that is
    // made to fail.
    TOrbSwizzler<COrbPersist> object(new COrbPersist);
    object->setParent(db.getObject());
    object->setVersion(7);
    object->add(db.getObject());
    {
      // Made after create and open, whose own file calls must succeed, and gone before the close
      // below for the same reason.
      FailOne fail(c.op, ERROR_DISK_FULL);
      // The commit answers false or raises the engine error: either way the step's own.
      const Failure failure = FailureOf([&] {
        // Throwing the recorded error brings a commit that answers false down the same path as one
        // that raises, so both checks below cover either outcome.
        if (!db->commit(0, false)) throw gLastError;
      });
      EXPECT_EQ(failure.code, ERROR_DISK_FULL) << c.message;
      EXPECT_EQ(failure.message, c.message);
    }
    object.clear();
    db->close();
  }
}

}  // namespace
