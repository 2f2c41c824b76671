// Expert libraries: one mapping per file name, the entry points' answers as the
// create calls report them, and the unloading at shutdown.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "source/Servers/In/Orb/experts/CcfxCfgExpertLibrary.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertManager.h"
#include "zk/qal/osdep/EntryBridge.h"
#include "support/Tracer.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {
namespace {

// Resolves the control entry through the given handle, so the counts come from that mapping of the
// library and not from the copy behind the fixture's script.
expertscript::Control& ControlOf(void* handle) {
  return *reinterpret_cast<expertscript::ControlFunction>(::dlsym(handle, expertscript::kControlEntry))();
}

TEST_F(ExpertTest, OneFileNameIsOneMappingAndShutdownUnmapsIt) {
  // The two names differ in the case of one letter, which makes them separate files on a
  // case-sensitive file system.
  const std::string lower = CopyOfExpertLibrary("libx.so");
  const std::string upper = CopyOfExpertLibrary("libX.so");
  CcfxCfgExpertManager manager;
  CcfxCfgExpertLibrary* first = nullptr;
  CcfxCfgExpertLibrary* again = nullptr;
  CcfxCfgExpertLibrary* other = nullptr;
  ASSERT_EQ(manager.GetLibrary(zk::qal::String(lower.c_str()), &first), S_OK);
  ASSERT_EQ(manager.GetLibrary(zk::qal::String(lower.c_str()), &again), S_OK);
  ASSERT_EQ(manager.GetLibrary(zk::qal::String(upper.c_str()), &other), S_OK);
  EXPECT_EQ(first, again) << "a second component of one file loads nothing";
  EXPECT_NE(first, other) << "names differing in case are two libraries";
  EXPECT_EQ(Mappings(lower), 1);
  EXPECT_EQ(Mappings(upper), 1);

  // Two components of one file create their experts in the same copy.
  IcfxResourceExpert* a = nullptr;
  IcfxResourceExpert* b = nullptr;
  ASSERT_EQ(manager.CreateResourceExpert(zk::qal::String(lower.c_str()), ExpertID(1), &a), S_OK);
  ASSERT_EQ(manager.CreateResourceExpert(zk::qal::String(lower.c_str()), ExpertID(2), &b), S_OK);
  // RTLD_NOLOAD yields a handle only for a library that is already mapped, so this finds the
  // manager's copy and loads none. It still adds a reference, which the dlclose below must give
  // back or the mapping would outlive Shutdown.
  void* handle = ::dlopen(lower.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ControlOf(handle).Count(ExpertID(1), "Create") + ControlOf(handle).Count(ExpertID(2), "Create"), 2);
  ::dlclose(handle);
  a->Release();
  b->Release();
  // first and again are the same pointer, but GetLibrary handed out a reference for both calls, so
  // it is released twice.
  for (CcfxCfgExpertLibrary* held : {first, again, other}) held->Release();
  EXPECT_EQ(Mappings(lower), 1) << "the cache keeps a library loaded without experts";
  ASSERT_EQ(manager.Shutdown(), S_OK);
  EXPECT_EQ(Mappings(lower), 0);
  EXPECT_EQ(Mappings(upper), 0);
}

// A registered file name that is a relative path is looked for under the
// installation's "Experts/" folder, never where the process runs: another user's
// library there is not loaded.
TEST_F(ExpertTest, ARelativeLibraryPathIsNeverTakenFromTheWorkingDirectory) {
  const char* found = cfxGetStorageDirectory();
  std::string install = found != nullptr ? found : "";
  if (!install.empty() && install.back() != '/') install += '/';
  // A name without a slash and an absolute path pass unchanged; a relative path with a slash gets
  // the installation folder in front. With the folder /opt/x, "./libx.so" becomes
  // "/opt/x/Experts/./libx.so". Without a known installation folder the answer is an empty name.
  const struct {
    const char* name;
    std::string file;
  } table[] = {
      {"/abs/libx.so", "/abs/libx.so"},
      {"x", "x"},
      {"libx.so", "libx.so"},
      {"./libx.so", install.empty() ? "" : install + "Experts/./libx.so"},
      {"sub/libx.so", install.empty() ? "" : install + "Experts/sub/libx.so"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zk::qal::ANSIString(ExpertLibraryFile(zk::qal::String(row.name))).c_str(), row.file);
  }

  const std::string planted = CopyOfExpertLibrary("libplanted.so");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory belongs to the whole process. The checks up to its restoring are
  // EXPECTs, so a failed one does not leave the function with the directory changed.
  std::filesystem::current_path(TestDir() + "/experts");
  CcfxCfgExpertManager manager;
  IcfxResourceExpert* expert = nullptr;
  EXPECT_TRUE(FAILED(manager.CreateResourceExpert(zk::qal::String("./libplanted.so"), ExpertID(1), &expert)));
  EXPECT_EQ(expert, nullptr);
  EXPECT_EQ(Mappings(planted), 0) << "the library in the working directory was loaded";
  std::filesystem::current_path(before);
  ASSERT_EQ(manager.Shutdown(), S_OK);
}

TEST_F(ExpertTest, CreateCallsReportWhatTheEntryPointsAnswer) {
  std::filesystem::create_directories(TestDir() + "/experts");
  const std::string missing = TestDir() + "/experts/libmissing.so";
  struct Case {
    const char* what;
    std::string file;
    HRESULT entry;
    bool givesExpert;
    HRESULT result;
    bool traced;
  };
  // S_OK without an expert is turned into E_FAIL, while S_FALSE with an expert passes through as a
  // success and leaves no failure trace. In the first two rows the scripted answer plays no part,
  // since the entry point is not reached.
  const Case cases[] = {
      {"missing file", missing, S_OK, true, E_FAIL, true},
      {"missing entry point", NoEntryLibraryPath(), S_OK, true, E_FAIL, true},
      {"success without an expert", ExpertLibraryPath(), S_OK, false, E_FAIL, true},
      {"S_FALSE with an expert", ExpertLibraryPath(), S_FALSE, true, S_FALSE, false},
      {"the entry's failure", ExpertLibraryPath(), E_ACCESSDENIED, false, E_ACCESSDENIED, true},
  };
  CcfxCfgExpertManager manager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expertscript::Component scripted;
    scripted.entry = c.entry;
    scripted.givesExpert = c.givesExpert;
    script.Script(ExpertID(7), scripted);
    CapturedTrace trace;
    IcfxResourceExpert* expert = nullptr;
    EXPECT_EQ(manager.CreateResourceExpert(zk::qal::String(c.file.c_str()), ExpertID(7), &expert), c.result);
    // Take also ends the tracing, so the object-expert call further down is outside the captured
    // text.
    const std::string text = trace.Take();
    EXPECT_EQ(text.find("failed to create resource expert") != std::string::npos, c.traced) << text;
    EXPECT_EQ(expert != nullptr, SUCCEEDED(c.result));
    if (expert != nullptr) expert->Release();
    void* objectExpert = nullptr;
    // The object-expert call goes through the same file and component and has to report the same
    // result as the resource-expert call.
    EXPECT_EQ(manager.CreateObjectExpert(zk::qal::String(c.file.c_str()), ExpertID(7), &objectExpert), c.result);
    if (objectExpert != nullptr) static_cast<IUnknown*>(objectExpert)->Release();
  }
  // A file that failed to load is not tried again while the manager lives.
  std::filesystem::copy_file(ExpertLibraryPath(), missing);
  IcfxResourceExpert* expert = nullptr;
  // The file now exists and holds a working library, so E_FAIL can come only from the remembered
  // failure. The missing mapping confirms that no second load took place.
  EXPECT_EQ(manager.CreateResourceExpert(zk::qal::String(missing.c_str()), ExpertID(7), &expert), E_FAIL);
  EXPECT_EQ(Mappings(missing), 0);
  manager.Shutdown();
}

}  // namespace
}  // namespace cfxtest
