// The implementation library's path from the record and the directory: no file
// is touched, so this runs everywhere.
#include <gtest/gtest.h>

#include <string>

#include "source/Servers/stub2/cfxLibraryPath.h"

namespace {

// The size decides whether the name field may be read at all: 60 and 64 reach it, while 59 and 48
// fall short and give the default cfxout, even though the field is filled in.
TEST(LibraryPath, TheRecordNamesTheImplementationOnlyWhenLongEnoughAndFlagged) {
  // The field takes a non-const pointer, so the name is a writable array and not a literal.
  wchar_t name[] = L"cfxin";
  const struct {
    const char* what;
    bool null;
    uint32_t size, flags;
    wchar_t* name;
    const wchar_t* expected;
  } rows[] = {
      {"null record", true, 0, 0, nullptr, L"cfxout"},
      {"60, flagged", false, 60, CFX_STARTUP_IMPLEMENTATION, name, L"cfxin"},
      {"64, flagged", false, 64, CFX_STARTUP_IMPLEMENTATION | CFX_STARTUP_NAME, name, L"cfxin"},
      {"59, flagged", false, 59, CFX_STARTUP_IMPLEMENTATION, name, L"cfxout"},
      {"48, flagged", false, 48, CFX_STARTUP_IMPLEMENTATION, name, L"cfxout"},
      {"60, not flagged", false, 60, CFX_STARTUP_NAME | CFX_STARTUP_MODE, name, L"cfxout"},
      {"60, flagged, no name", false, 60, CFX_STARTUP_IMPLEMENTATION, nullptr, L"cfxout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    cfxStartupOptions options{};
    options.size = row.size;
    options.flags = row.flags;
    options.implementationName = row.name;
    EXPECT_STREQ(cfxImplementationName(row.null ? nullptr : &options), row.expected);
  }
}

// The path is the directory, a slash unless it ends in one, then lib, the name and .so.
TEST(LibraryPath, NamesAndLengthsThatWouldNameAnotherFileAreRefused) {
  // This makes 243 characters; with the slash and the 11 of libcfxin.so the path has 255 and is
  // accepted. One more d makes 256, which is refused.
  const std::wstring longest(255 - 1 - 11, L'd');  // "/" + "libcfxin.so" after it
  const struct {
    const char* what;
    std::wstring directory, name;
    HRESULT result;
    std::wstring path;
  } rows[] = {
      {"a directory", L"/opt/cfx", L"cfxout", S_OK, L"/opt/cfx/libcfxout.so"},
      {"a directory with its /", L"/opt/cfx/", L"cfxout", S_OK, L"/opt/cfx/libcfxout.so"},
      {"no directory", L"", L"cfxin", S_OK, L"libcfxin.so"},
      {"255 characters", longest, L"cfxin", S_OK, longest + L"/libcfxin.so"},
      {"256 characters", longest + L"d", L"cfxin", E_FAIL, L""},
      {"the in-process library", L"/d", L"cfxin", S_OK, L"/d/libcfxin.so"},
      {"the entry library itself", L"/d", L"cfx", E_FAIL, L""},
      {"a name of 300 characters", L"/d", std::wstring(300, L'n'), E_FAIL, L""},
      {"an empty name", L"/d", L"", E_FAIL, L""},
      {"a name with a directory", L"/d", L"x/cfxin", E_FAIL, L""},
      {"a name that climbs", L"/d", L"../cfxin", E_FAIL, L""},
      {"a name holding two dots", L"/d", L"cfx..in", E_FAIL, L""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The output starts with a mark, so a refusal is also checked to leave the caller's string as
    // it was.
    zk::qal::String path(L"untouched");
    EXPECT_EQ(cfxJoinLibraryPath(zk::qal::String(row.directory.c_str()), row.name.c_str(), path), row.result);
    EXPECT_STREQ(path.c_str(), SUCCEEDED(row.result) ? row.path.c_str() : L"untouched");
  }
}

}  // namespace
