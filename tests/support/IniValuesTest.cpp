/*
 * Checks how values are stored, converted, escaped and looked up once they are in a document. Many
 * tests put one text under section S and key k and read it back through a typed getter; others
 * read a small file or write one and read it again. Getters return 1 when they deliver a value, 0
 * when there is none and a specific code when the text does not convert or fit. The later tests
 * cover replacing, refusing, renaming and removing entries, where the order of calls matters
 * because earlier lookups and edits change the document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/support/IniTestUtil.h"

namespace {

using initest::Doc;
using initest::Dump;
using initest::NewDoc;
using initest::ReadText;

// A document holding one item S/k with the stored text `value`.
Doc WithValue(const std::string& value) {
  // Stored unquoted and as given, so the text must be one that a put accepts. The check is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  auto doc = NewDoc();
  EXPECT_EQ(IniDoc_SetValue(doc.get(), "S", "k", value.c_str(), 0), 1);
  return doc;
}

TEST(IniValues, CreateTakesOnlyZero) {
  // A nonzero argument yields no document.
  EXPECT_EQ(IniDoc_Create(1), nullptr);
  IniDoc_Destroy(nullptr);
}

TEST(IniValues, IntegerTexts) {
  struct Case {
    const char* text;
    int32_t intResult;
    int32_t intValue;
    int32_t uintResult;
    uint32_t uintValue;
  };
  // The bounds are checked from both sides: -2147483648 fits only the signed type and 2147483648
  // only the unsigned one. A minus sign rules out unsigned even for "-0". The twenty nines exceed
  // 64 bits, so a conversion that wrapped around could take them for a valid number. Values beside
  // an error code are fillers and are not compared.
  const Case cases[] = {
      {"42", 1, 42, 1, 42},
      {"+7", 1, 7, 1, 7},
      {"-2147483648", 1, INT32_MIN, kIniBadUInt, 0},
      {"2147483647", 1, INT32_MAX, 1, 2147483647u},
      {"2147483648", kIniBadInt, 0, 1, 2147483648u},
      {"-2147483649", kIniBadInt, 0, kIniBadUInt, 0},
      {"4294967295", kIniBadInt, 0, 1, 4294967295u},
      {"4294967296", kIniBadInt, 0, kIniBadUInt, 0},
      {"99999999999999999999", kIniBadInt, 0, kIniBadUInt, 0},
      {"-0", 1, 0, kIniBadUInt, 0},
      {"- 1", kIniBadInt, 0, kIniBadUInt, 0},
      {"+-1", kIniBadInt, 0, kIniBadUInt, 0},
      {"+", kIniBadInt, 0, kIniBadUInt, 0},
      {"12 3", kIniBadInt, 0, kIniBadUInt, 0},
      {"0x10", kIniBadInt, 0, kIniBadUInt, 0},
      {"1.0", kIniBadInt, 0, kIniBadUInt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = WithValue(c.text);
    int32_t i = 0;
    uint32_t u = 0;
    EXPECT_EQ(IniDoc_GetInt(doc.get(), "S", "k", &i), c.intResult);
    if (c.intResult == 1) {
      EXPECT_EQ(i, c.intValue);
    }
    EXPECT_EQ(IniDoc_GetUInt(doc.get(), "S", "k", &u), c.uintResult);
    if (c.uintResult == 1) {
      EXPECT_EQ(u, c.uintValue);
    }
  }
}

TEST(IniValues, DoubleAndBoolTexts) {
  struct Case {
    const char* text;
    int32_t result;
    double value;
  };
  // Infinity is accepted when spelled out, in any case and with a sign, but a number that
  // overflows, such as 1e999, is refused. So is any text left after the number.
  const Case doubles[] = {
      {"1.5", 1, 1.5},
      {"-2.5e3", 1, -2500.0},
      {"inf", 1, HUGE_VAL},
      {"+INF", 1, HUGE_VAL},
      {"-Inf", 1, -HUGE_VAL},
      {"-inf", 1, -HUGE_VAL},
      {"1.5x", kIniBadDouble, 0},
      {"1e999", kIniBadDouble, 0},
      {"abc", kIniBadDouble, 0},
  };
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.text);
    auto doc = WithValue(c.text);
    double d = 0;
    EXPECT_EQ(IniDoc_GetDouble(doc.get(), "S", "k", &d), c.result);
    if (c.result == 1) {
      // Exact comparison works because 1.5 and -2500 have exact binary forms and infinities
      // compare equal.
      EXPECT_EQ(d, c.value);
    }
  }
  // Reuses the struct for doubles, with 1 and 0 standing for the truth values. The words match in
  // any case, but "yes" is not one of them.
  const Case bools[] = {{"True", 1, 1}, {"false", 1, 0}, {"TRUE", 1, 1}, {"yes", kIniBadBool, 0}};
  for (const Case& c : bools) {
    SCOPED_TRACE(c.text);
    auto doc = WithValue(c.text);
    // Starts at a value that is neither true nor false, so an output left unwritten would fail the
    // check.
    int32_t b = -1;
    EXPECT_EQ(IniDoc_GetBool(doc.get(), "S", "k", &b), c.result);
    if (c.result == 1) {
      EXPECT_EQ(b, static_cast<int32_t>(c.value));
    }
  }
}

TEST(IniValues, MissingOrBlankValuesAreNotFound) {
  auto doc = NewDoc();
  // Without this flag "blank=" would be a bad line, and both keys would test the same case of a
  // missing item.
  IniDoc_SetReadFlags(doc.get(), kIniReadKeepEmpty);
  ASSERT_EQ(ReadText(doc.get(), "[S]\nblank=\n"), 0);
  int32_t i = 5;
  uint32_t u = 5;
  double d = 5;
  int32_t b = 5;
  for (const char* key : {"blank", "missing"}) {
    SCOPED_TRACE(key);
    // A blank value counts as not found, not as a bad number.
    EXPECT_EQ(IniDoc_GetInt(doc.get(), "S", key, &i), 0);
    EXPECT_EQ(IniDoc_GetUInt(doc.get(), "S", key, &u), 0);
    EXPECT_EQ(IniDoc_GetDouble(doc.get(), "S", key, &d), 0);
    EXPECT_EQ(IniDoc_GetBool(doc.get(), "S", key, &b), 0);
  }
  // The key exists in S, so this 0 comes from the missing section.
  EXPECT_EQ(IniDoc_GetInt(doc.get(), "Nope", "blank", &i), 0);
}

TEST(IniValues, TypedPutsStoreTheirTexts) {
  auto doc = NewDoc();
  EXPECT_EQ(IniDoc_PutBool(doc.get(), "S", "b", 1), 1);
  EXPECT_EQ(IniDoc_PutBool(doc.get(), "S", "f", 0), 1);
  EXPECT_EQ(IniDoc_PutInt(doc.get(), "S", "i", INT32_MIN), 1);
  EXPECT_EQ(IniDoc_PutUInt(doc.get(), "S", "u", UINT32_MAX), 1);
  EXPECT_EQ(IniDoc_PutDouble(doc.get(), "S", "d", 1.5), 1);
  EXPECT_EQ(IniDoc_PutDouble(doc.get(), "S", "n", -HUGE_VAL), 1);
  // Doubles are written with 14 digits after the point and an exponent, infinity as a word.
  EXPECT_EQ(Dump(doc.get()),
            "[S]b=True;f=False;i=-2147483648;u=4294967295;d=1.50000000000000e+00;n=-inf;");
  double d = 0;
  EXPECT_EQ(IniDoc_GetDouble(doc.get(), "S", "n", &d), 1);
  EXPECT_EQ(d, -HUGE_VAL);
  // Typed values are unquoted in the file.
  EXPECT_EQ(initest::Written(doc.get()),
            "[S]\nb = True\nf = False\ni = -2147483648\nu = 4294967295\n"
            "d = 1.50000000000000e+00\nn = -inf\n\n");
}

TEST(IniValues, EscapedStringsRoundTrip) {
  const std::string text = "tab\there \"quoted\" back\\slash \x01\x1f\x7f\n\r end \xC3\xA9";
  auto doc = NewDoc();
  ASSERT_EQ(IniDoc_PutString(doc.get(), "S", "k", text.c_str()), 1);
  const char* raw = nullptr;
  ASSERT_EQ(IniDoc_GetRawString(doc.get(), "S", "k", &raw), 1);
  // Tab and newline get short escapes, quotes and backslashes a leading backslash, and other
  // control bytes two hex digits, so the carriage return becomes \x0d. Bytes from 0x80 up pass
  // through, which keeps the UTF-8 letter whole.
  EXPECT_STREQ(raw, "tab\\there \\\"quoted\\\" back\\\\slash \\x01\\x1f\\x7f\\n\\x0d end \xC3\xA9");

  // Through a file and back.
  auto again = NewDoc();
  // A raw newline would end the line in the file, so the text survives only because its escaped
  // form is what gets written.
  ASSERT_EQ(ReadText(again.get(), initest::Written(doc.get())), 0);
  const char* decoded = nullptr;
  ASSERT_EQ(IniDoc_GetString(again.get(), "S", "k", &decoded), 1);
  EXPECT_EQ(std::string(decoded), text);
  char* copy = nullptr;
  ASSERT_EQ(IniDoc_GetStringCopy(again.get(), "S", "k", &copy), 1);
  EXPECT_EQ(std::string(copy), text);
  // The copy belongs to the caller and is released with free, unlike the pointer from
  // IniDoc_GetString.
  std::free(copy);
}

TEST(IniValues, DecodingOddEscapes) {
  struct Case {
    const char* stored;
    const char* decoded;
  };
  // An unknown escape loses only its backslash, and so does a backslash at the end. A hex escape
  // needs two digits: \x4A becomes J, while \x4 stays as x4.
  const Case cases[] = {
      {"a\\qb", "aqb"},   {"\\\\\\\\", "\\\\"}, {"x\\x4A", "xJ"},  {"\\x4", "x4"},
      {"\\x", "x"},       {"\\xzz", "xzz"},     {"end\\", "end"}, {"\\\"", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto doc = WithValue(c.stored);
    const char* decoded = nullptr;
    ASSERT_EQ(IniDoc_GetString(doc.get(), "S", "k", &decoded), 1);
    EXPECT_STREQ(decoded, c.decoded);
  }
}

TEST(IniValues, BufferCopiesAreBounded) {
  auto doc = WithValue("abcd");
  char buffer[8] = "zzzzzzz";
  // Four characters and the terminator need exactly 5 bytes. With 4 the call fails and leaves an
  // empty string instead of a cut one.
  EXPECT_EQ(IniDoc_GetRawStringIntoBuffer(doc.get(), "S", "k", buffer, 5), 1);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(IniDoc_GetRawStringIntoBuffer(doc.get(), "S", "k", buffer, 4), kIniValueTooLong);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(IniDoc_GetRawStringIntoBuffer(doc.get(), "S", "missing", buffer, 8), 0);
  EXPECT_STREQ(buffer, "");
  // A size of 0 leaves no room even for the terminator, so it is refused like a null buffer.
  EXPECT_EQ(IniDoc_GetRawStringIntoBuffer(doc.get(), "S", "k", buffer, 0), kIniInvalid);
  EXPECT_EQ(IniDoc_GetRawStringIntoBuffer(doc.get(), "S", "k", nullptr, 8), kIniInvalid);

  // The decoded value is what must fit: "a\tb" is 3 bytes from 4 stored.
  ASSERT_EQ(IniDoc_PutString(doc.get(), "S", "t", "a\tb"), 1);
  EXPECT_EQ(IniDoc_GetStringIntoBuffer(doc.get(), "S", "t", buffer, 4), 1);
  EXPECT_STREQ(buffer, "a\tb");
  // Three bytes would hold the characters but not the terminator.
  EXPECT_EQ(IniDoc_GetStringIntoBuffer(doc.get(), "S", "t", buffer, 3), kIniValueTooLong);
  EXPECT_STREQ(buffer, "");
}

TEST(IniValues, LookupsIgnoreCaseAndSurroundingBlanks) {
  auto doc = NewDoc();
  ASSERT_EQ(ReadText(doc.get(), "[Main]\nKey=v\n"), 0);
  EXPECT_EQ(IniDoc_ItemExists(doc.get(), "  main ", "\tKEY "), 1);
  // A name must match in full; a prefix is not enough.
  EXPECT_EQ(IniDoc_ItemExists(doc.get(), "main", "Ke"), 0);
  EXPECT_EQ(IniDoc_SetCaseSensitive(doc.get(), 1), 0);
  EXPECT_EQ(IniDoc_SectionExists(doc.get(), "main"), 0);
  // Case-sensitive lookups also stop ignoring surrounding blanks.
  EXPECT_EQ(IniDoc_SectionExists(doc.get(), " Main"), 0);
  EXPECT_EQ(IniDoc_ItemExists(doc.get(), "Main", "Key"), 1);
  EXPECT_EQ(IniDoc_ItemExists(doc.get(), "Main", "key"), 0);
}

TEST(IniValues, SetValueReplacesOrAppends) {
  auto doc = NewDoc();
  ASSERT_EQ(ReadText(doc.get(), "[S]\na=1\nb=2\n"), 0);
  // The names are trimmed and matched without regard to case, and the value is trimmed too. The
  // item keeps its old spelling "a" and its place.
  EXPECT_EQ(IniDoc_SetValue(doc.get(), " s ", " A ", "  new  ", '"'), 1);
  EXPECT_EQ(IniDoc_SetValue(doc.get(), "T", "c", "3", 0), 1);
  EXPECT_EQ(Dump(doc.get()), "[S]a=new;b=2;[T]c=3;");
  EXPECT_EQ(IniDoc_GetItemLine(doc.get(), "S", "a"), 2);  // kept in place
  // Entries that were put, not read, have no line in a file and report -1.
  EXPECT_EQ(IniDoc_GetItemLine(doc.get(), "T", "c"), -1);
  EXPECT_EQ(IniDoc_GetSectionLine(doc.get(), "T"), -1);

  IniDoc_SetMergeDuplicates(doc.get(), 0);
  // With merging off, a put no longer looks for an existing item and appends a second a.
  EXPECT_EQ(IniDoc_SetValue(doc.get(), "S", "a", "again", 0), 1);
  EXPECT_EQ(Dump(doc.get()), "[S]a=new;b=2;a=again;[T]c=3;");
}

TEST(IniValues, PutsRefuseUnusableNames) {
  struct Case {
    const char* section;
    const char* key;
    const char* text;
    int32_t result;
    // Applies to the rows that leave it out. The last three rows set 0, because only an unquoted
    // value would lose its own quotes when read back.
    char quote = '"';
  };
  // Each would not read back as put: a line end, a separator or a header in the
  // key, a key that would join neighbouring keys as a piece of one value, a
  // section written without a header, an unquoted value that loses its quotes.
  const Case cases[] = {
      {"", "k", "v", kIniEmptyName},      {"S", "", "v", kIniEmptyName},
      {nullptr, "k", "v", kIniEmptyName}, {"  ", "k", "v", kIniEmptyName},
      {"S", "k", "a\nb", kIniInvalid},    {"S", "k\rx", "v", kIniInvalid},
      {"S]", "k", "v", kIniInvalid},      {"S", "a=b", "v", kIniInvalid},
      {"S", "[k", "v", kIniInvalid},      {"S", ";k", "v", kIniInvalid},
      {"S", "k Line1", "v", kIniInvalid}, {"S", "k Line0002", "v", kIniInvalid},
      {"(null)", "k", "v", kIniInvalid},  {"S", "k", "\"v\"", kIniInvalid, 0},
      {"S", "k", "'v'", kIniInvalid, 0},  {"S", "k", " \"\" ", kIniInvalid, 0},
  };
  for (const Case& c : cases) {
    // The null section is replaced by a word because it cannot be streamed as text.
    SCOPED_TRACE(testing::Message() << (c.section ? c.section : "null") << "/" << c.key << "/" << c.text);
    auto doc = NewDoc();
    EXPECT_EQ(IniDoc_SetValue(doc.get(), c.section, c.key, c.text, c.quote), c.result);
    // A refused put leaves nothing behind, not even the new section.
    EXPECT_EQ(IniDoc_GetNumberOfSections(doc.get()), 0);
  }
  // Near misses read back and are taken.
  {
    // "k Linex" has no digits, "Line1" has no name in front of it, "(NULL)" differs in case from
    // the reserved name, and a single quote mark does not form a pair.
    auto doc = NewDoc();
    EXPECT_EQ(IniDoc_SetValue(doc.get(), "S", "k Linex", "\"", 0), 1);
    EXPECT_EQ(IniDoc_SetValue(doc.get(), "S", "Line1", "\"v\"", '"'), 1);
    EXPECT_EQ(IniDoc_SetValue(doc.get(), "(NULL)", "k", "v'", 0), 1);
    auto back = NewDoc();
    ASSERT_EQ(initest::ReadText(back.get(), initest::Written(doc.get())), 0);
    EXPECT_EQ(Dump(back.get()), "[S]k Linex=\";Line1=\"v\";[(NULL)]k=v';");
    // Renaming refuses the reserved name just as a put does.
    EXPECT_EQ(IniDoc_RenameSection(doc.get(), "S", "(null)"), kIniInvalid);
  }
  // The pseudo-section of a file read with flag 0x08 stays first and takes items.
  {
    auto doc = NewDoc();
    IniDoc_SetReadFlags(doc.get(), kIniReadColonAndNull);
    ASSERT_EQ(initest::ReadText(doc.get(), "top=0\n[A]\nx=1\n"), 0);
    // The same name is refused in an empty document but accepted here, because reading has already
    // created the section.
    EXPECT_EQ(IniDoc_PutInt(doc.get(), "(null)", "more", 1), 1);
    EXPECT_EQ(Dump(doc.get()), "[(null)]top=0;more=1;[A]x=1;");
  }
  auto doc = NewDoc();
  // The quote character is checked too, since a newline there would break the line.
  EXPECT_EQ(IniDoc_SetValue(doc.get(), "S", "k", "v", '\n'), kIniInvalid);
  // A null text is stored as an empty value.
  EXPECT_EQ(IniDoc_PutRawString(doc.get(), "S", "k", nullptr), 1);
  EXPECT_EQ(Dump(doc.get()), "[S]k=;");
}

TEST(IniValues, StructureQueriesAndRemoval) {
  auto doc = NewDoc();
  ASSERT_EQ(ReadText(doc.get(), "[A]\nx=1\ny=2\n[B]\nz=3\n"), 0);
  EXPECT_EQ(IniDoc_GetNumberOfSections(doc.get()), 2);
  EXPECT_EQ(IniDoc_GetNumberOfItems(doc.get(), "A"), 2);
  EXPECT_EQ(IniDoc_GetNumberOfItems(doc.get(), "C"), 0);
  const char* name = nullptr;
  // Positions count from 1, so both 0 and one past the end find nothing.
  EXPECT_EQ(IniDoc_GetNthSectionName(doc.get(), 0, &name), 0);
  EXPECT_EQ(IniDoc_GetNthSectionName(doc.get(), 3, &name), 0);
  EXPECT_EQ(IniDoc_GetNthItemName(doc.get(), "A", 3, &name), 0);
  EXPECT_EQ(IniDoc_GetNthItemValue(doc.get(), "A", 2, &name), 1);
  EXPECT_STREQ(name, "2");

  const char* value = nullptr;
  EXPECT_EQ(IniDoc_GetRawString(doc.get(), "B", "z", &value), 1);
  EXPECT_EQ(IniDoc_GetLastItemLine(doc.get()), 5);
  // A failed lookup sets the pointer to null but leaves the line of the last item found, 5, as it
  // was.
  EXPECT_EQ(IniDoc_GetRawString(doc.get(), "B", "nope", &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(IniDoc_GetLastItemLine(doc.get()), 5);

  // The key matches without regard to case, so the second removal finds nothing left to remove.
  EXPECT_EQ(IniDoc_RemoveItem(doc.get(), "A", "X"), 1);
  EXPECT_EQ(IniDoc_RemoveItem(doc.get(), "A", "x"), 0);
  // B is the cached section: removing it must not leave a stale cache behind.
  EXPECT_EQ(IniDoc_RemoveSection(doc.get(), "B"), 1);
  EXPECT_EQ(IniDoc_SectionExists(doc.get(), "B"), 0);
  EXPECT_EQ(IniDoc_RemoveSection(doc.get(), "B"), 0);
  EXPECT_EQ(IniDoc_RenameSection(doc.get(), "a", "  Renamed  "), 1);
  EXPECT_EQ(IniDoc_RenameSection(doc.get(), "B", "C"), 0);
  // A closing bracket inside the name would end the header early when the file is read, so the old
  // name stays.
  EXPECT_EQ(IniDoc_RenameSection(doc.get(), "Renamed", "x]y"), kIniInvalid);
  EXPECT_EQ(Dump(doc.get()), "[Renamed]y=2;");
}

}  // namespace
