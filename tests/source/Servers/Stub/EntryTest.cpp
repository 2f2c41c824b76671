// libcfx as a client program reaches it: loaded by path once the installation
// is in place (it reads the directory file when it is loaded), its exports
// found by name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "tests/source/Servers/Stub/StubInstallation.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"
#include "tests/source/Servers/Stub/TestAnswer.h"

namespace {

namespace fs = std::filesystem;

// The exports of a loaded libcfx.
struct Cfx {
  // These pointers stay null when the library or a name is not found, so a test asserts one of
  // them before it calls through the table.
  HRESULT (*initialize)();
  HRESULT (*finalize)();
  HRESULT (*getConfiguration2)(cfxStartupOptions*, IcfxConfiguration**);
  HRESULT (*getConfigurationEx)(cfxStartupOptions*, IcfxConfiguration**);
  HRESULT (*getConfiguration)(const wchar_t*, uint32_t, IcfxConfiguration**);
  HRESULT (*createStorage)(const wchar_t*, uint32_t, IcfxStorage**);
  HRESULT (*openStorage)(const wchar_t*, uint32_t, IcfxStorage**);
  HRESULT (*createConfiguration)(const wchar_t*);
};

// F is deduced from the field, so the untyped address from dlsym is cast to the signature declared
// in Cfx; nothing checks that the export really has it. A missing name leaves null and a non-fatal
// failure, so the names after it are still looked up.
template <typename F>
void Find(void* library, const char* name, F& entry) {
  entry = reinterpret_cast<F>(::dlsym(library, name));
  EXPECT_NE(entry, nullptr) << name;
}

// The handle is not closed, so the library stays loaded and the pointers stay valid after the
// return. RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL
// keeps the exports out of the scope in which other libraries resolve their symbols.
Cfx LoadCfx() {
  void* library = ::dlopen(CFX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << ::dlerror();
  Cfx cfx{};
  // An ASSERT_ macro returns void and cannot be used in a function with a result, hence the plain
  // check and the table of nulls.
  if (library == nullptr) return cfx;
  Find(library, "cfxInitialize", cfx.initialize);
  Find(library, "cfxFinalize", cfx.finalize);
  Find(library, "cfxGetConfiguration2", cfx.getConfiguration2);
  Find(library, "cfxGetConfigurationEx", cfx.getConfigurationEx);
  Find(library, "cfxGetConfiguration", cfx.getConfiguration);
  Find(library, "cfxCreateStorage", cfx.createStorage);
  Find(library, "cfxOpenStorage", cfx.openStorage);
  Find(library, "cfxCreateConfiguration", cfx.createConfiguration);
  // dlsym on a handle also searches the libraries it depends on, so null means that none of those
  // exports the name either.
  EXPECT_EQ(::dlsym(library, "cfxOpenStorage2"), nullptr) << "the loader's own entries stay inside";
  return cfx;
}

// One char becomes one wchar_t, with no decoding, so the text has to be ASCII.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string ConfigFile(const std::string& name) { return cfxtest::TestDir() + "/data/cfx/Data/" + name; }

// ---- The exports and the records they pass

TEST(Entry, EachExportPassesItsRecordToTheDefaultImplementation) {
  CFX_IN_STUB_INSTALLATION([] {
    const Cfx cfx = LoadCfx();
    ASSERT_NE(cfx.createConfiguration, nullptr);
    cfxStartupOptions own{};
    own.size = 60;
    // The mode flag is left out, so this record differs from the ones libcfx builds, which carry
    // both flags.
    own.flags = CFX_STARTUP_NAME;
    own.storageName = const_cast<wchar_t*>(L"own");
    const struct {
      const char* what;
      // The exports differ in their result type; taking void** lets one loop drive them, and the
      // cast back stands in the lambda.
      std::function<HRESULT(void**)> call;
      int entry;
      const cfxStartupOptions* passed;  // null: a short record of libcfx's own
      // The name and mode are compared when passed is null; the rows with a record stop at the
      // comparison of pointers.
      const wchar_t* name;
      uint32_t mode;
    } rows[] = {
        {"get by name", [&](void** r) { return cfx.getConfiguration(L"server", 0x1800, reinterpret_cast<IcfxConfiguration**>(r)); },
         kTestEntryGet, nullptr, L"server", 0x1800},
        {"get with no name", [&](void** r) { return cfx.getConfiguration(nullptr, 0, reinterpret_cast<IcfxConfiguration**>(r)); },
         kTestEntryGet, nullptr, nullptr, 0},
        {"open by name", [&](void** r) { return cfx.openStorage(L"s", 2, reinterpret_cast<IcfxStorage**>(r)); },
         kTestEntryOpen, nullptr, L"s", 2},
        {"create by name", [&](void** r) { return cfx.createStorage(L"t", 3, reinterpret_cast<IcfxStorage**>(r)); },
         kTestEntryCreate, nullptr, L"t", 3},
        {"get with a record", [&](void** r) { return cfx.getConfiguration2(&own, reinterpret_cast<IcfxConfiguration**>(r)); },
         kTestEntryGet, &own, L"own", 0},
        {"get with a record, Ex", [&](void** r) { return cfx.getConfigurationEx(&own, reinterpret_cast<IcfxConfiguration**>(r)); },
         kTestEntryGet, &own, L"own", 0},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      void* result = nullptr;
      ASSERT_EQ(row.call(&result), S_OK);
      ASSERT_NE(result, nullptr);
      // The implementation is a test library whose result is a TestAnswer behind the interface
      // pointer. It is read as a plain record, and no interface method may be called on it.
      const auto* answer = static_cast<const TestAnswer*>(result);
      EXPECT_EQ(answer->library, stubtest::kDefaultLibrary);
      EXPECT_EQ(answer->entry, row.entry);
      if (row.passed != nullptr) {
        // Equal addresses show that the caller's record was handed on and not copied.
        EXPECT_EQ(answer->options, row.passed);
        continue;
      }
      // The record libcfx builds need not outlive the call, so its fields are read from the
      // answer's seen and not through options.
      EXPECT_EQ(answer->seen.size, 60u);
      // Both flags are expected whatever the arguments: the row with no name still carries
      // CFX_STARTUP_NAME, with a null storageName and mode 0.
      EXPECT_EQ(answer->seen.flags, CFX_STARTUP_NAME | CFX_STARTUP_MODE);
      // EXPECT_EQ compares the two wide pointers as addresses, so a copy of the text made on the
      // way would fail.
      EXPECT_EQ(answer->seen.storageName, row.name) << "the caller's own text";
      EXPECT_EQ(answer->seen.mode, row.mode);
    }
    EXPECT_EQ(cfx.finalize(), S_OK);
  });
}

TEST(Entry, ItsOwnCallsReachItsLoaderEvenWithAnImplementationLoadedGloballyFirst) {
  CFX_IN_STUB_INSTALLATION([] {
    // Loaded globally before libcfx: had libcfx's call of its own
    // cfxGetConfiguration2 bound to the first definition, this one would answer.
    ASSERT_NE(::dlopen(CFX_TEST_IMPL_FULL, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    const Cfx cfx = LoadCfx();
    ASSERT_NE(cfx.getConfiguration, nullptr);
    void* result = nullptr;
    ASSERT_EQ(cfx.getConfiguration(nullptr, 0, reinterpret_cast<IcfxConfiguration**>(&result)), S_OK);
    EXPECT_EQ(static_cast<const TestAnswer*>(result)->library, stubtest::kDefaultLibrary);
  });
}

// ---- The in-process binding

TEST(Entry, CreateConfigurationBindsTheInProcessLibraryOnceAndMakesAFileItOpens) {
  CFX_IN_STUB_INSTALLATION([] {
    const Cfx cfx = LoadCfx();
    ASSERT_NE(cfx.createConfiguration, nullptr);
    const std::wstring first = Wide(ConfigFile("config3.cfx"));
    // ReachedIn counts the test points passed in the named source since ResetReached. The binding
    // passes one, so the count is the number of bindings.
    constexpr char kBind[] = "Stub/cfx.cpp";
    stubtest::ResetReached();
    EXPECT_EQ(cfx.createConfiguration(first.c_str()), S_OK);
    EXPECT_EQ(stubtest::ReachedIn(kBind), 1);
    EXPECT_TRUE(fs::is_regular_file(ConfigFile("config3.cfx")));
    EXPECT_TRUE(stubtest::IsMapped(CFX_IN_LIBRARY));

    // Without the removal the file check below would be met by the file of the first call.
    fs::remove(ConfigFile("config3.cfx"));
    EXPECT_EQ(cfx.createConfiguration(first.c_str()), S_OK);
    EXPECT_EQ(stubtest::ReachedIn(kBind), 1) << "bound already";
    EXPECT_TRUE(fs::is_regular_file(ConfigFile("config3.cfx")));

    // The in-process library opens what it made.
    void* library = ::dlopen(CFX_IN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle just for a library already in the process, so this is the copy
    // createConfiguration bound, not a fresh load.
    ASSERT_NE(library, nullptr);
    auto open = reinterpret_cast<HRESULT (*)(const wchar_t*, uint32_t, IcfxStorage**)>(::dlsym(library, "cfxinOpenStorage"));
    IcfxStorage* storage = nullptr;
    // The file was created by its full path but is opened by its bare name, which is left for the
    // library to resolve to the same file.
    ASSERT_EQ(open(L"config3.cfx", 0, &storage), S_OK);
    storage->Release();
  });
}

// A row prepares one way for the binding to fail, then makes the same call twice. Both calls must
// answer E_FAIL, so a failed binding is neither taken for a finished one nor turned into a success
// by asking again.
TEST(Entry, AFailedBindingIsTracedAndAnsweredToEveryLaterCall) {
  const std::string dir = cfxtest::TestDir();
  const struct {
    const char* what;
    const char* library;    // linked in as libcfxin.so; null: the directory is refused
    std::string trace;
    std::string refused = "";  // the directory file's token when the directory is refused; empty: a FIFO
  } rows[] = {
      {"an entry missing", CFX_TEST_INPROC_PARTIAL, "failed to find in-process entry \"cfxinOpenStorage2\""},
      {"a library that does not load", CFX_TEST_IMPL_UNLOADABLE,
       "failed to load in-process implementation \"" + dir + "/partial/libcfxin.so\""},
      // Without a directory no trace flags are read either: nothing is traced.
      {"a directory that does not fit", nullptr, "", "/" + std::string(2000, 'x')},
      {"a relative directory", nullptr, "", "partial"},
      // Read while the library loads: a FIFO must not hold the load up.
      {"a FIFO", nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The parentheses make the lambda a single macro argument, whatever commas it holds, so that
    // true is the second.
    CFX_IN_STUB_INSTALLATION(
        ([&] {
          const std::string partial = cfxtest::TestDir() + "/partial";
          fs::create_directories(partial);
          if (row.library != nullptr) {
            stubtest::Link(row.library, partial + "/libcfxin.so");
            // The trace file belongs in the directory that the directory file names, and both must
            // be in place before LoadCfx, because the tracer is set up while the library loads.
            std::ofstream(partial + "/cfxtrace.txt") << "2 0\n";
            stubtest::WriteDirectoryFile(partial);
          } else if (!row.refused.empty()) {
            // A complete library is put where the relative token would lead from the current
            // directory. The failure then comes from refusing the token and not from a file that
            // is absent.
            stubtest::Link(CFX_TEST_INPROC_COMPLETE, partial + "/libcfxin.so");
            fs::current_path(cfxtest::TestDir());
            stubtest::WriteDirectoryFile(row.refused);
          } else {
            // mkfifo fails on a path that exists, so the installation's own directory file has to
            // go first.
            fs::remove(stubtest::DirectoryFile());
            ASSERT_EQ(::mkfifo(stubtest::DirectoryFile().c_str(), 0600), 0);
          }
          const Cfx cfx = LoadCfx();
          ASSERT_NE(cfx.createConfiguration, nullptr);
          const std::wstring path = Wide(ConfigFile("config3.cfx"));
          for (int call = 0; call < 2; ++call) {
            HRESULT result = S_OK;
            std::string text;
            {
              stubtest::CapturedStdout out;
              result = cfx.createConfiguration(path.c_str());
              // The text is copied while the capture is still alive; both variables are declared
              // outside the block for the expectations after it.
              text = out.Text();
            }
            EXPECT_EQ(result, E_FAIL);
            EXPECT_NE(text.find(row.trace), std::string::npos) << "call " << call << ": " << text;
          }
          // CFX_TEST_INPROC_COMPLETE leaves a mark at the requested path with .created added. No
          // mark means its creation entry was not reached; the next line looks for the
          // configuration itself.
          EXPECT_FALSE(fs::exists(ConfigFile("config3.cfx.created"))) << "nothing of a failed binding is called";
          EXPECT_FALSE(fs::exists(ConfigFile("config3.cfx")));
        }),
        true);
  }
}

// libcfx is never its own implementation: asked for "cfx" with itself where the
// loader looks, it answers a failure instead of forwarding to itself for ever.
TEST(Entry, TheEntryLibraryIsRefusedAsItsOwnImplementation) {
  CFX_IN_STUB_INSTALLATION([] {
    // The loader turns the name cfx into libcfx.so. With the link in place that file exists, so
    // E_FAIL must come from the refusal and not from a failed search.
    stubtest::Link(CFX_LIBRARY, cfxtest::TestDir() + "/libcfx.so");
    const Cfx cfx = LoadCfx();
    ASSERT_NE(cfx.getConfiguration2, nullptr);
    cfxStartupOptions options{};
    // 60 is the smallest size at which implementationName is read; with 59 the loader would fall
    // back to the default library and the call would succeed.
    options.size = 60;
    options.flags = CFX_STARTUP_IMPLEMENTATION;
    options.implementationName = const_cast<wchar_t*>(L"cfx");
    IcfxConfiguration* configuration = nullptr;
    EXPECT_EQ(cfx.getConfiguration2(&options, &configuration), E_FAIL);
    EXPECT_EQ(configuration, nullptr);
  });
}

// Each library carries its own tracer and sets it up when it is loaded.
TEST(Entry, TheInProcessLibraryTracesFromItsLoadOn) {
  CFX_IN_STUB_INSTALLATION([] {
    std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "0 2\n";  // progress
    // The capture has to start before dlopen, since the line looked for is printed while the
    // library loads.
    stubtest::CapturedStdout out;
    void* library = ::dlopen(CFX_IN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const std::string text = out.Text();
    EXPECT_NE(text.find("cfxin: Process attach"), std::string::npos) << text;
  });
}

TEST(Entry, TheBindingsTestPointAnswersOutOfMemoryAndTheNextCallBinds) {
  CFX_IN_STUB_INSTALLATION([] {
    const Cfx cfx = LoadCfx();
    ASSERT_NE(cfx.createConfiguration, nullptr);
    const std::wstring path = Wide(ConfigFile("config3.cfx"));
    // The answer is dropped: this call clears an earlier report, so that the check below sees the
    // one made by the armed call.
    stubtest::TakeLockdown();
    // The points are armed around a single call, because the createConfiguration at the end has to
    // bind unhindered.
    stubtest::ArmPointsOf("Stub/cfx.cpp");
    EXPECT_EQ(cfx.createConfiguration(path.c_str()), E_OUTOFMEMORY);
    stubtest::ArmPointsOf("");
    EXPECT_TRUE(stubtest::TakeLockdown()) << "reported as an allocation failure";
    EXPECT_FALSE(fs::exists(ConfigFile("config3.cfx")));
    EXPECT_EQ(cfx.createConfiguration(path.c_str()), S_OK) << "the failure is not remembered";
    EXPECT_TRUE(fs::is_regular_file(ConfigFile("config3.cfx")));
  });
}

// ---- Threads

TEST(Entry, EightThreadsMakingTheFirstCallsAtOnceBindAndLoadOnce) {
  CFX_IN_STUB_INSTALLATION([] {
    // An in-process library that only marks what it was asked to make, so that
    // the threads' creations do not meet in one file.
    const std::string marking = cfxtest::TestDir() + "/marking";
    fs::create_directories(marking);
    // The installed libraries serve the threads that get a configuration, and the link below
    // serves the threads that create one.
    stubtest::InstallLibraries(marking);
    stubtest::Link(CFX_TEST_INPROC_COMPLETE, marking + "/libcfxin.so");
    stubtest::WriteDirectoryFile(marking);
    const Cfx cfx = LoadCfx();
    ASSERT_NE(cfx.createConfiguration, nullptr);
    // Half the threads create a configuration, half get one: the binding and
    // the default library are each made once.
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // Counting starts after the load, so the numbers at the end cover the threads' calls alone.
    stubtest::ResetReached();
    std::vector<std::future<HRESULT>> calls;
    for (int i = 0; i < kThreads; ++i)
      calls.push_back(std::async(std::launch::async, [&, i] {
        // The threads wait here until all eight have arrived, so the first calls really compete.
        // This needs std::launch::async: a deferred call would run alone inside get() and spin for
        // ever.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Threads 0, 2, 4 and 6 create made0, made2, made4 and made6; the four odd ones ask for
        // the default library.
        if (i % 2 == 0) return cfx.createConfiguration(Wide(ConfigFile("made" + std::to_string(i))).c_str());
        void* result = nullptr;
        return cfx.getConfiguration(nullptr, 0, reinterpret_cast<IcfxConfiguration**>(&result));
      }));
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(std::chrono::seconds(120)), std::future_status::ready);
      EXPECT_EQ(call.get(), S_OK);
    }
    for (int i = 0; i < kThreads; i += 2) EXPECT_TRUE(fs::exists(ConfigFile("made" + std::to_string(i) + ".created")));
    EXPECT_EQ(stubtest::ReachedIn("Stub/cfx.cpp"), 1) << "one binding";
    EXPECT_EQ(stubtest::ReachedIn("stub2/cfx3.cpp"), 1) << "one runtime";
    // The binding of the in-process library does not pass this point, or the count would be 2; the
    // one load is that of the default library.
    EXPECT_EQ(stubtest::ReachedIn("stub2/cfxDynamicLibrary.cpp"), 1) << "one load";
  });
}

}  // namespace
