/*
 * Checks how the ini reader turns the bytes of a file into sections, items and line numbers. Most
 * tests write a text to a file in the test directory, read it into a document and compare a
 * compact listing of the result. Line numbers count from 1, and a first bad line of -1 means that
 * every line was accepted. Later tests cover repeated names, values split over several keys, files
 * that cannot be read and the check for a changed file.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/IniTestUtil.h"

namespace {

using initest::Dump;
using initest::NewDoc;
using initest::PathOf;
using initest::ReadText;

// How single lines are classified; each case is the only line after "[S]".
TEST(IniRead, ClassifiesLines) {
  struct Case {
    const char* line;
    const char* dump;  // expected document
    int32_t badLine;   // expected first bad line
  };
  // A semicolon starts a comment only at the front of a line, and the first equals sign ends the
  // key. An empty value is bad unless it is written as a pair of double quotes, and a lone quote
  // is kept as text. Single quotes and colons have no special meaning under the default flags.
  const Case cases[] = {
      {"k=v", "[S]k=v;", -1},
      {"  key  =  a value  ", "[S]key=a value;", -1},
      {"k=v ; not a comment", "[S]k=v ; not a comment;", -1},
      {"k=a=b", "[S]k=a=b;", -1},
      {"  ; comment = yes", "[S]", -1},
      {"[  T  ] trailing text", "[S][T]", -1},
      {"[]", "[S]", 2},
      {"[  ]", "[S]", 2},
      {"[T", "[S]", 2},
      {"   ", "[S]", 2},
      {"no separator", "[S]", 2},
      {"=v", "[S]", 2},
      {"k=", "[S]", 2},
      {"k=  ", "[S]", 2},
      {"k=\"\"", "[S]k=;", -1},
      {"k=\"quoted\"", "[S]k=quoted;", -1},
      {"k=\"", "[S]k=\";", -1},
      {"k='single'", "[S]k='single';", -1},
      {"k:v", "[S]", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto doc = NewDoc();
    ASSERT_EQ(ReadText(doc.get(), std::string("[S]\n") + c.line + "\n"), 0);
    EXPECT_EQ(Dump(doc.get()), c.dump);
    EXPECT_EQ(IniDoc_GetFirstBadLine(doc.get()), c.badLine);
  }
}

TEST(IniRead, ReadFlagsChangeQuotingSeparatorsAndEmptyValues) {
  // Each flag changes the fate of some of these lines: an item before any header, an empty value,
  // single quotes and a colon as separator. Without the colon flag, "d:=w" has the key "d:".
  const std::string text = "top=1\n[S]\nk=\nq='x'\nc:v\nd:=w\n";
  struct Case {
    int32_t flags;
    const char* dump;
  };
  const Case cases[] = {
      {0x00, "[S]q='x';d:=w;"},
      {0x01, "[S]k=;q='x';d:=w;"},
      {0x04, "[S]q=x;d:=w;"},
      {0x08, "[(null)]top=1;[S]q='x';c=v;d=w;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto doc = NewDoc();
    EXPECT_EQ(IniDoc_SetReadFlags(doc.get(), c.flags), 1);
    ASSERT_EQ(ReadText(doc.get(), text), 0);
    EXPECT_EQ(Dump(doc.get()), c.dump);
  }
}

TEST(IniRead, QuoteCharacterIsRemembered) {
  auto doc = NewDoc();
  ASSERT_EQ(ReadText(doc.get(), "[S]\nq=\"a b\"\np=plain\n"), 0);
  // The value read with quotes is written with quotes and the plain one without.
  EXPECT_EQ(initest::Written(doc.get()), "[S]\nq = \"a b\"\np = plain\n\n");
}

TEST(IniRead, LineEndsGiveTheSameLineNumbers) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL as a one-character string; a plain literal would become empty.
  for (const std::string& end : {"\n"s, "\r\n"s, "\r"s, "\n\r"s, "\0"s}) {
    SCOPED_TRACE(testing::PrintToString(end));
    auto doc = NewDoc();
    ASSERT_EQ(ReadText(doc.get(), "[A]" + end + end + "x=1" + end + ";c" + end + "y=2"), 0);
    EXPECT_EQ(Dump(doc.get()), "[A]x=1;y=2;");
    EXPECT_EQ(IniDoc_GetSectionLine(doc.get(), "A"), 1);
    EXPECT_EQ(IniDoc_GetFirstBadLine(doc.get()), 2);
    EXPECT_EQ(IniDoc_GetItemLine(doc.get(), "A", "x"), 3);
    EXPECT_EQ(IniDoc_GetItemLine(doc.get(), "A", "y"), 5);
  }
}

TEST(IniRead, LeadingLineEndIsTakenAsHalfAPair) {
  auto doc = NewDoc();
  ASSERT_EQ(ReadText(doc.get(), "\n[A]\nx=1\n"), 0);
  EXPECT_EQ(IniDoc_GetSectionLine(doc.get(), "A"), 1);
  EXPECT_EQ(IniDoc_GetFirstBadLine(doc.get()), -1);
  // A NUL matches the start state, so it ends an empty first line.
  ASSERT_EQ(ReadText(doc.get(), std::string("\0[A]\n", 5)), 0);
  EXPECT_EQ(IniDoc_GetSectionLine(doc.get(), "A"), 2);
  EXPECT_EQ(IniDoc_GetFirstBadLine(doc.get()), 1);
}

// Lines longer than the read chunk, and a CR LF pair split across two chunks.
TEST(IniRead, LongLinesAndPairsAcrossChunks) {
  const std::string big(5000, 'v');
  // The CR after the first item lands on either side of the first chunk's end.
  for (size_t pad = 2070; pad <= 2080; ++pad) {
    SCOPED_TRACE(pad);
    // The header line takes 5 bytes and "a=" another 2, so the CR sits at offset 7 + pad, from
    // 2077 to 2087 over the loop.
    const std::string first = "a=" + std::string(pad, 'p');
    auto doc = NewDoc();
    ASSERT_EQ(ReadText(doc.get(), "[S]\r\n" + first + "\r\nb=" + big + "\r\nc=3\r\n"), 0);
    EXPECT_EQ(IniDoc_GetFirstBadLine(doc.get()), -1);
    const char* value = nullptr;
    ASSERT_EQ(IniDoc_GetRawString(doc.get(), "S", "b", &value), 1);
    EXPECT_EQ(std::string(value), big);
    EXPECT_EQ(IniDoc_GetItemLine(doc.get(), "S", "c"), 4);
  }
}

TEST(IniRead, ByteOrderMarks) {
  auto doc = NewDoc();
  ASSERT_EQ(ReadText(doc.get(), "\xEF\xBB\xBF[A]\nx=1\n"), 0);
  EXPECT_EQ(Dump(doc.get()), "[A]x=1;");
  // The lengths are given because the texts contain NULs. They are UTF-16 in both byte orders, a
  // bare UTF-16 mark, and the UTF-32 marks in both orders.
  const std::string refused[] = {
      std::string("\xFF\xFE[\0A\0]\0", 8),
      std::string("\xFE\xFF\0[\0A\0]", 8),
      std::string("\xFF\xFE", 2),
      std::string("\xFF\xFE\0\0", 4),
      std::string("\0\0\xFE\xFF", 4),
  };
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(ReadText(doc.get(), bytes), kIniUnsupportedMark);
    EXPECT_EQ(Dump(doc.get()), "[A]x=1;");  // the earlier content stays
  }
}

TEST(IniRead, DuplicatesMergeOrStaySeparate) {
  const std::string text = "[A]\nx=1\ny=0\n[B]\nz=9\n[a]\nx=2\n";
  auto doc = NewDoc();
  ASSERT_EQ(ReadText(doc.get(), text), 0);
  EXPECT_EQ(Dump(doc.get()), "[A]x=2;y=0;[B]z=9;");
  // The section and the item take the line of their last appearance, while x keeps its place
  // before y.
  EXPECT_EQ(IniDoc_GetSectionLine(doc.get(), "A"), 6);
  EXPECT_EQ(IniDoc_GetItemLine(doc.get(), "A", "x"), 7);

  EXPECT_EQ(IniDoc_SetMergeDuplicates(doc.get(), 0), 1);
  ASSERT_EQ(ReadText(doc.get(), text), 0);
  int32_t value = 0;
  // The document was just read, so no section has been found by name yet and the search starts at
  // the front.
  EXPECT_EQ(IniDoc_GetInt(doc.get(), "A", "x", &value), 1);
  EXPECT_EQ(value, 1);  // the first match wins
  // Dump also looks sections up, ending with [a]. The lookup below depends on that.
  EXPECT_EQ(Dump(doc.get()), "[A]x=1;y=0;[B]z=9;[a]x=2;");
  // ...unless a later duplicate is the section last found.
  EXPECT_EQ(IniDoc_GetInt(doc.get(), "A", "x", &value), 1);
  EXPECT_EQ(value, 2);
}

TEST(IniRead, PiecesJoinIntoOneValue) {
  struct Case {
    const char* items;
    const char* dump;
  };
  // A key ending in a blank, "Line" and digits is a piece. Number 1 starts a value and later
  // numbers extend it without having to follow on, so 1 and 7 join. A 2 with nothing before it
  // stays an ordinary key, and a second 1 starts a new value.
  const Case cases[] = {
      {"k Line0001=ab\nk Line0002=cd\nk Line0003=e\n", "[S]k=abcde;"},
      {"Name Line1=solo\n", "[S]Name=solo;"},
      {"a Line1=1\na Line7=2\nb Line0001=3\nb Line0002=4\nz=5\n", "[S]a=12;b=34;z=5;"},
      {"k Line0002=x\nk Line0001=y\n", "[S]k Line0002=x;k=y;"},
      {"k Line=x\nk Line1x=y\nk Line 1=z\n", "[S]k Line=x;k Line1x=y;k Line 1=z;"},
      {"k Line01=a\nk Line0001=b\nk Line0002=c\n", "[S]k=a;k=bc;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    auto doc = NewDoc();
    // With merging off, the two values named k in the last case stay apart.
    IniDoc_SetMergeDuplicates(doc.get(), 0);
    ASSERT_EQ(ReadText(doc.get(), std::string("[S]\n") + c.items), 0);
    EXPECT_EQ(Dump(doc.get()), c.dump);
  }
}

TEST(IniRead, FileErrors) {
  auto doc = NewDoc();
  EXPECT_EQ(IniDoc_ReadFromFile(doc.get(), nullptr), kIniInvalid);
  EXPECT_EQ(IniDoc_ReadFromFile(doc.get(), PathOf("missing.ini").c_str()), kIniInvalid);
  EXPECT_EQ(IniDoc_ReadFromStream(doc.get(), nullptr), kIniInvalid);
  // A directory opens but cannot be read.
  EXPECT_EQ(IniDoc_ReadFromFile(doc.get(), cfxtest::TestDir().c_str()), kIniReadError);

  // A socket exists but cannot be opened as a file.
  const std::string socketPath = PathOf("s.sock");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminator, which comes from the zeroed address because copy
  // writes none.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(IniDoc_ReadFromFile(doc.get(), socketPath.c_str()), kIniOpenForReadFailed);
  close(fd);
}

TEST(IniRead, HasFileChangedFollowsTheModificationTime) {
  auto doc = NewDoc();
  EXPECT_EQ(IniDoc_HasFileChanged(doc.get()), kIniNoPath);
  const std::string path = PathOf("in.ini");
  ASSERT_EQ(ReadText(doc.get(), "[A]\n"), 0);
  EXPECT_EQ(IniDoc_HasFileChanged(doc.get()), 0);
  utimbuf times{};
  // A fixed time far in the past differs from the recorded one without waiting for the clock to
  // move on.
  times.actime = times.modtime = 1000000000;
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  EXPECT_EQ(IniDoc_HasFileChanged(doc.get()), 1);
  // Reading again records the new time, so the file counts as unchanged.
  ASSERT_EQ(IniDoc_ReadFromFile(doc.get(), path.c_str()), 0);
  EXPECT_EQ(IniDoc_HasFileChanged(doc.get()), 0);
  unlink(path.c_str());
  EXPECT_EQ(IniDoc_HasFileChanged(doc.get()), kIniInvalid);
}

}  // namespace
