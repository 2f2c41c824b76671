// The component check over a registrar of a test installation, and the
// enumerator of its problem lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "source/Common/cfxGuidText.h"
#include "source/Utilities/CEnumErrorString.h"
#include "source/Utilities/cfxCheckComponent.h"
#include "tests/source/Utilities/Registry.h"

using namespace regtest;

namespace {

// A registry whose components name the given library files.
std::string Components(const std::string& dictionary, const std::string& object, const std::string& resource) {
  // The section names listed under [TESSELComponents] lead to the three sections below. Only d has
  // a SchemaVersion and only r a PnP, and the cases expect d to be reported as a dictionary, o as
  // an object expert and r as a resource expert.
  return "[TESSELComponents]\nd = \"d\"\no = \"o\"\nr = \"r\"\n"
         "[d]\nIdentifier = \"D1111111-2222-3333-4444-555555555555\"\nFileName = \"" + dictionary +
         "\"\nSchemaVersion = 1\n"
         "[o]\nIdentifier = \"D2111111-2222-3333-4444-555555555555\"\nFileName = \"" + object + "\"\n"
         "[r]\nIdentifier = \"D3111111-2222-3333-4444-555555555555\"\nFileName = \"" + resource +
         "\"\nPnP = \"usb\"\n";
}

std::vector<std::wstring> Lines(const std::vector<std::string>& lines) {
  std::vector<std::wstring> wide;
  for (const std::string& line : lines) wide.push_back(Wide(line));
  return wide;
}

}  // namespace

// Each case registers three files, checks either one component by its identifier (D1 dictionary,
// D2 object expert, D3 resource expert) or all of them, and compares the result and the exact
// problem lines.
TEST(ComponentCheck, FilesAndEntryPointsOfEveryTypeOrOneComponent) {
  const std::string expert = CFX_TEST_EXPERT_LIBRARY;
  const std::string bare = CFX_TEST_BARE_LIBRARY;
  const std::string missing = cfxtest::TestDir() + "/gone.so";
  const std::string core = cfxtest::TestDir() + "/install/DataDictionaries/libcfxdd.so";
  struct Case {
    const char* what;
    std::string dictionary, object, resource;
    const wchar_t* component;  // null: all
    HRESULT result;
    std::vector<std::string> lines;
  };
  // The lines are compared in order, so "dictionary failure first" also proves that a missing
  // dictionary does not end the check. "not a library" names a file that is there but cannot be
  // loaded, which gives a different line from a missing one. An identifier nobody registered is
  // E_INVALIDARG without a line.
  const Case cases[] = {
      {"all present", expert, expert, expert, nullptr, S_OK, {}},
      {"object expert gone", expert, missing, expert, L"{D2111111-2222-3333-4444-555555555555}", E_FAIL,
       {"the object expert \"" + missing + "\" is registered but does not exist"}},
      {"no entry point", expert, expert, bare, L"{D3111111-2222-3333-4444-555555555555}", E_FAIL,
       {"failed to find entry point \"cfxCreateResourceExpert\" in library \"" + bare + "\""}},
      {"dictionary failure first, experts still checked", missing, bare, expert, nullptr, E_FAIL,
       {"the dictionary \"" + missing + "\" is registered but does not exist",
        "failed to find entry point \"cfxCreateObjectExpert\" in library \"" + bare + "\""}},
      {"not a library", expert, cfxtest::TestDir() + "/reg/cfx.cfr", expert,
       L"{D2111111-2222-3333-4444-555555555555}", E_FAIL,
       {"failed to load library \"" + cfxtest::TestDir() + "/reg/cfx.cfr\" while checking for entry point "
        "\"cfxCreateObjectExpert\""}},
      {"relative name", "relative/libd.so", expert, expert, L"{D1111111-2222-3333-4444-555555555555}", E_FAIL,
       {"the dictionary \"relative/libd.so\" is registered but cannot be examined"}},
      {"not registered", expert, expert, expert, L"{E1111111-2222-3333-4444-555555555555}", E_INVALIDARG, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Installation setup;
    std::filesystem::remove_all(cfxtest::TestDir() + "/reg");
    std::filesystem::create_directories(cfxtest::TestDir() + "/reg");
    // The registry has to be in place before Make, so that the registrar finds this case's
    // components whenever it first reads the file.
    Write(setup.registry, Components(c.dictionary, c.object, c.resource));
    // An empty file is enough: "all present" expects no line about it, though it could not be
    // loaded as a library.
    Write(core, "");  // the core dictionary's file exists
    const RegistrarPtr registrar = setup.Make();
    std::vector<std::wstring> problems;
    // The nil identifier asks for every component.
    const cfxID id = c.component != nullptr ? cfxGuidFromString(c.component) : kCfxNilID;
    EXPECT_EQ(cfx::utils::CheckComponents(*registrar, id, problems), c.result);
    EXPECT_EQ(problems, Lines(c.lines));
  }
}

TEST(ComponentCheck, TheProblemEnumeratorHandsOutCopies) {
  IEnumString* lines = nullptr;
  // The new object is owned through this QueryInterface alone; the Release results at the end
  // count from it.
  ASSERT_EQ((new CEnumErrorString({L"one", L"two", L"three"}))->QueryInterface(IID_IEnumString,
                                                                              reinterpret_cast<void**>(&lines)),
            S_OK);
  // The spare slot keeps the array pointer valid for a count of 0. The loop relies on fetched, so
  // Next must replace the 99 even when it hands out nothing.
  auto next = [&](uint32_t count, HRESULT result) {
    std::vector<wchar_t*> out(count + 1, nullptr);
    uint32_t fetched = 99;
    EXPECT_EQ(lines->Next(count, out.data(), &fetched), result);
    std::vector<std::wstring> got;
    for (uint32_t i = 0; i < fetched; ++i) {
      got.emplace_back(out[i]);
      // Each string is the caller's own copy: "two" is freed here and still read correctly after
      // Reset.
      cfxFree(out[i]);
    }
    return got;
  };
  // Three of five asked for is S_FALSE. Asking for 0 is S_OK even at the end, since nothing is
  // lacking.
  EXPECT_EQ(next(5, S_FALSE), (std::vector<std::wstring>{L"one", L"two", L"three"}));
  EXPECT_TRUE(next(1, S_FALSE).empty());
  EXPECT_TRUE(next(0, S_OK).empty());
  EXPECT_EQ(lines->Reset(), S_OK);
  EXPECT_EQ(lines->Skip(1), S_OK);
  EXPECT_EQ(next(1, S_OK), std::vector<std::wstring>{L"two"});
  // After Reset, Skip(1) and one Next a single line is left, so skipping 5 falls short, and it
  // moves to the end all the same.
  EXPECT_EQ(lines->Skip(5), S_FALSE);
  EXPECT_TRUE(next(1, S_FALSE).empty());
  // The 1 is only a marker, never followed: a Clone that is not implemented must leave the
  // caller's pointer as it was.
  IEnumString* clone = reinterpret_cast<IEnumString*>(1);
  EXPECT_EQ(lines->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, reinterpret_cast<IEnumString*>(1));
  EXPECT_EQ(lines->Reserved4(), E_NOTIMPL);
  void* unknown = nullptr;
  EXPECT_EQ(lines->QueryInterface(IID_IUnknown, &unknown), S_OK);
  // The IUnknown query made it two references, so this leaves one. The refused query adds none,
  // and the last Release reaches 0.
  EXPECT_EQ(lines->Release(), 1u);
  EXPECT_EQ(lines->QueryInterface(IID_IcfxEnumComponent, &unknown), E_NOINTERFACE);
  EXPECT_EQ(lines->Release(), 0u);
}
