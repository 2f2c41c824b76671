// Injection libraries: run once each, on threads that are joined, and only from
// a folder and files the service alone may change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "source/Servers/Out/Server/cfxInjection.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Server/ServerFiles.h"

namespace svrtest {
namespace {

namespace fs = std::filesystem;

// Each case builds a good installation in a folder of its own, spoils at most one thing about it
// and runs it. The case's flag then decides whether an injector, a mark and the removal of the
// files are expected.
TEST(Injection, RunsOnlyFromAFolderAndFilesNobodyElseMayChange) {
  struct Case {
    const char* what;
    // Changes the good installation (folder, library) before the run.
    std::function<void(const std::string& root, const std::string& folder, const std::string& library)> spoil;
    bool runs;
    // Giving a file away takes root. For another user the chown would fail unnoticed, the
    // installation would still be good, and the library would run where a refusal is expected.
    bool needsRoot;
  };
  const Case cases[] = {
      {"a good folder and file", [](auto&, auto&, auto&) {}, true, false},
      {"a folder writable by others", [](auto&, auto& folder, auto&) { ::chmod(folder.c_str(), 0757); }, false,
       false},
      {"a folder writable by its group", [](auto&, auto& folder, auto&) { ::chmod(folder.c_str(), 0775); }, false,
       false},
      {"a file writable by others", [](auto&, auto&, auto& library) { ::chmod(library.c_str(), 0646); }, false,
       false},
      {"a link as the folder",
       [](auto& root, auto& folder, auto&) {
         // The good folder stays intact behind the link, so the link itself is the one reason left
         // to refuse it.
         fs::rename(folder, root + "/real");
         fs::create_directory_symlink(root + "/real", folder);
       },
       false, false},
      {"a link as the file",
       [](auto& root, auto&, auto& library) {
         // The real file goes to the root, outside the folder that is searched, so no second .cfi
         // lies there beside the link.
         fs::rename(library, root + "/real.cfi");
         fs::create_symlink(root + "/real.cfi", library);
       },
       false, false},
      {"a file of another user", [](auto&, auto&, auto& library) { (void)::chown(library.c_str(), kNobody, kNobody); },
       false, true},
      {"a folder of another user", [](auto&, auto& folder, auto&) { (void)::chown(folder.c_str(), kNobody, kNobody); },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("not run (giving a file to another user needs root): %s\n", c.what);
      continue;
    }
    // The loop variable refers into the array, so the pointer difference is the case's index, 0
    // for the first and 7 for the last.
    const std::string root = cfxtest::TestDir() + "/" + std::to_string(&c - cases);
    const std::string folder = root + "/Injection";
    // The umask can take bits from a new folder's mode, so the chmod after it sets 0755 exactly.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const std::string library = folder + "/probe.cfi";
    fs::copy_file(CFX_INJECT_PROBE, library);
    ::chmod(library.c_str(), 0644);
    std::ofstream(folder + "/probe.pdb") << "symbols";
    std::ofstream(folder + "/notes.txt") << "not a library";
    const std::string mark = root + "/mark";
    ::setenv("CFX_INJECT_MARK", mark.c_str(), 1);
    c.spoil(root, folder, library);

    std::vector<std::unique_ptr<CcfxInProcessInjector>> injectors;
    // A refused library is no error of the call: it answers S_OK and adds no injector.
    ASSERT_EQ(cfxRunInjectionLibraries(root, injectors), S_OK);
    EXPECT_EQ(injectors.size(), c.runs ? 1u : 0u);
    injectors.clear();  // joins
    // The probe writes plain "ran" only for a null pointer and two zeros, so this checks the
    // arguments too. Read before the join, the mark could still lack its line.
    EXPECT_EQ(ReadFile(mark), c.runs ? "ran\n" : "");
    // A library that ran is removed with its symbols; one skipped is left alone.
    EXPECT_EQ(fs::exists(fs::symlink_status(library)), !c.runs);
    EXPECT_EQ(fs::exists(folder + "/probe.pdb"), !c.runs);
    EXPECT_TRUE(fs::exists(folder + "/notes.txt"));
  }
  ::unsetenv("CFX_INJECT_MARK");
}

TEST(Injection, EachLibraryRunsOnItsOwnThreadAndNoFolderIsNoRun) {
  const std::string root = cfxtest::TestDir();
  std::vector<std::unique_ptr<CcfxInProcessInjector>> injectors;
  // The root has no Injection folder yet, which counts as nothing to run, not as a failure.
  EXPECT_EQ(cfxRunInjectionLibraries(root, injectors), S_OK);
  EXPECT_TRUE(injectors.empty());

  const std::string folder = root + "/Injection";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  for (const char* name : {"a.cfi", "b.cfi", "c.cfi"}) {
    fs::copy_file(CFX_INJECT_PROBE, folder + "/" + name);
    ::chmod((folder + "/" + name).c_str(), 0644);
  }
  const std::string mark = root + "/mark";
  ::setenv("CFX_INJECT_MARK", mark.c_str(), 1);
  ASSERT_EQ(cfxRunInjectionLibraries(root, injectors), S_OK);
  EXPECT_EQ(injectors.size(), 3u);
  injectors.clear();
  ::unsetenv("CFX_INJECT_MARK");
  // The three threads may append in any order; their lines are the same, so the text is too.
  EXPECT_EQ(ReadFile(mark), "ran\nran\nran\n");
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace svrtest
