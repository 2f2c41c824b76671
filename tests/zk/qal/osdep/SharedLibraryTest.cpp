/*
 * Checks how shared libraries are named, loaded, searched for symbols and unloaded, using real
 * libraries from the build's test directory. The SharedLibrary tests follow a name through its
 * completion to a file name, the load, and then lookups whose second argument decides between a
 * null answer and an exception. One test restarts this program, because the loader's search path
 * has to be in place before a process begins. The last test covers the reference-counted
 * CcfxGenLibrary, where a missing library or symbol gives null.
 */
#include "zk/qal/osdep/SharedLibrary.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/common/ChildProcess.h"
#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/GenLibrary.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {
namespace {

const std::string kLibraryDir = CFX_TEST_LIBRARY_DIR;
// Completed to the test libraries' file names.
const String kUtils((kLibraryDir + "/cfxutils").c_str());
const String kEntry((kLibraryDir + "/cfx").c_str());

using test::Narrow;

// Only the part after the last slash is completed, and only if it is non-empty and has no dot:
// "/op.t/foo" becomes "/op.t/libfoo.so" despite the dot in its directory, while "libfoo.so.5"
// stays as it is.
TEST(SharedLibrary, CompletesBareNamesOnly) {
  const struct {
    const wchar_t* given;
    const wchar_t* completed;
  } cases[] = {
      {L"cfxutils", L"libcfxutils.so"},  {L"/opt/x/foo", L"/opt/x/libfoo.so"},
      {L"x/foo", L"x/libfoo.so"},        {L"/foo", L"/libfoo.so"},
      {L"foo.so", L"foo.so"},            {L"libfoo.so.5", L"libfoo.so.5"},
      {L"/opt/x/", L"/opt/x/"},          {L"", L""},
      {L"/op.t/foo", L"/op.t/libfoo.so"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Narrow(SharedLibrary::makeLibraryFileName(c.given)), Narrow(c.completed))
        << Narrow(c.given);
}

// Run as a child whose loader search path holds the test libraries (set at
// start-up, so it takes a new process).
TEST(SharedLibraryChild, LoadsABareName) {
  // In an ordinary run of the whole program the variable is unset, so the bare name is not tried
  // without the search path it needs.
  if (std::getenv("CFX_BARE_NAME_CHILD") == nullptr)
    GTEST_SKIP() << "runs only as a child of LoadsABareNameThroughTheSearchPath";
  SharedLibrary bare(String(L"cfxutils"));
  EXPECT_EQ(Narrow(bare.getFileName()), "libcfxutils.so");
  EXPECT_TRUE(bare.isLoaded());
  EXPECT_NE(bare.getSymbol(ANSIString("cfxFree"), 1), nullptr);
}

TEST(SharedLibrary, LoadsABareNameThroughTheSearchPath) {
  EXPECT_EQ(test::WaitFor(test::StartSelf("SharedLibraryChild.LoadsABareName",
                                          {{"CFX_BARE_NAME_CHILD", "1"},
                                           {"LD_LIBRARY_PATH", kLibraryDir}})),
            0);
}

TEST(SharedLibrary, LoadsAPathWithAnExtensionUnchanged) {
  const std::string full = kLibraryDir + "/libcfx.so";
  SharedLibrary byPath{ANSIString(full.c_str())};
  EXPECT_EQ(Narrow(byPath.getFileName()), full);
  EXPECT_NE(byPath.getSymbol(String(L"cfxInitialize")), nullptr);
  // A symbol that is not there: optional 1 answers null, anything else throws.
  EXPECT_EQ(byPath.getSymbol(ANSIString("noSuchSymbol"), 1), nullptr);
  EXPECT_THROW(byPath.getSymbol(ANSIString("noSuchSymbol"), 2), PosixError);
  EXPECT_EQ(byPath.unload(), 0);
  EXPECT_FALSE(byPath.isLoaded());
  // Unloading twice is allowed: the second call finds nothing loaded and still reports 0.
  EXPECT_EQ(byPath.unload(), 0);
}

TEST(SharedLibrary, MissingLibraryFailsAtTheFirstLookupWithTheLoadersText) {
  // The constructor does not throw for a missing file; the failure surfaces at the first lookup
  // that is not optional.
  SharedLibrary missing(String(L"/nonexistent/dir/nothere"));
  EXPECT_FALSE(missing.isLoaded());
  EXPECT_EQ(missing.getSymbol(ANSIString("cfxFree"), 1), nullptr);
  // With no library loaded, optional 2 also answers null, whereas in a loaded library it throws
  // for a missing symbol.
  EXPECT_EQ(missing.getSymbol(ANSIString("cfxFree"), 2), nullptr);
  try {
    missing.getSymbol(ANSIString("cfxFree"));
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& error) {
    // The expected text starts with the completed name and otherwise is glibc's own wording, so it
    // depends on that loader.
    EXPECT_EQ(std::string(error.what()),
              "/nonexistent/dir/libnothere.so: cannot open shared object file: No such file or "
              "directory");
    EXPECT_EQ(error.osError(), ENOENT);
  }
}

TEST(SharedLibrary, CopiesLoadForThemselvesAndNamesAreSetOnce) {
  SharedLibrary original(kUtils);
  SharedLibrary copy(original);
  EXPECT_TRUE(copy.isLoaded());
  original.unload();
  EXPECT_NE(copy.getSymbol(ANSIString("cfxU32ToString")), nullptr);  // still loaded
  SharedLibrary assigned;
  EXPECT_FALSE(assigned.isLoaded());
  assigned = copy;
  EXPECT_TRUE(assigned.isLoaded());
  // An object that already got its library by assignment refuses load(); the default-constructed
  // one below accepts it.
  EXPECT_THROW(assigned.load(kEntry), exception::InvalidOperation);

  SharedLibrary later;
  later.load(kEntry);
  EXPECT_TRUE(later.isLoaded());
  EXPECT_EQ(Narrow(later.getFileName()), kLibraryDir + "/libcfx.so");
}

TEST(GenLibrary, AnswersNullForWhatIsMissing) {
  CcfxGenLibrary* library = CcfxGenLibrary::Create(kUtils);
  // GetName gives back the name as passed to Create, without the "lib" and ".so" that
  // SharedLibrary::getFileName shows.
  EXPECT_EQ(Narrow(library->GetName()), Narrow(kUtils));
  EXPECT_NE(library->GetSymbol(String(L"cfxFree")), nullptr);
  EXPECT_EQ(library->GetSymbol(String(L"noSuchSymbol")), nullptr);
  // Create hands over one reference, so the count goes 2, 1, 0, and the pointer must not be used
  // after the last Release.
  EXPECT_EQ(library->AddRef(), 2);
  EXPECT_EQ(library->Release(), 1);
  EXPECT_EQ(library->Release(), 0);

  CcfxGenLibrary* missing = CcfxGenLibrary::Create(String(L"nothere"));
  // Create returns an object even when the library cannot be found, and that object still has to
  // be released.
  EXPECT_EQ(missing->GetSymbol(String(L"cfxFree")), nullptr);
  missing->Release();
}

}  // namespace
}  // namespace zk::qal::osdep
