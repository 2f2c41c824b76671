// The runtime loader as the service library links it: implementation libraries
// picked by the start-up options, found through the directory file, loaded once
// per runtime, and every failure answered without calling what is not there.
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
#include "source/Common/cfxMemory.h"
#include "source/Servers/stub2/cfx3.h"
#include "tests/source/Servers/Stub/StubInstallation.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"
#include "tests/source/Servers/Stub/TestAnswer.h"

namespace {

using stubtest::IsMapped;
using stubtest::WriteDirectoryFile;

enum class Entry { kGet, kOpen, kCreate };

// What a call left in the caller's result: untouched, null, or an answer.
constexpr int kUntouched = -1;
// Both marks lie below the libraries' numbers, which must be positive: a test reads the rest of an
// Outcome when library is greater than 0.
constexpr int kNull = 0;

// What one call gave back, flattened so that tables can compare it. The entry and the options keep
// their defaults unless a library answered.
struct Outcome {
  HRESULT result;
  int library;  // kUntouched, kNull, or the answering library's number
  int entry = 0;
  // The pointer the implementation was given, kept for comparing addresses; it is also null when
  // an answer came for a null record.
  const cfxStartupOptions* options = nullptr;
};

// The caller's result starts at a mark no library hands out.
TestAnswer g_mark{};

// Makes one request and sorts what it left behind. The result starts at the address of g_mark, so
// a loader that did not write to it can be told from one that wrote null, which a null start could
// not show.
Outcome Call(Entry entry, cfxStartupOptions* options) {
  void* result = &g_mark;
  // A start value that is no success, so an entry the switch does not handle cannot pass for an
  // answer.
  HRESULT answer = E_UNEXPECTED;
  switch (entry) {
    case Entry::kGet:
      answer = cfxGetConfiguration2(options, reinterpret_cast<IcfxConfiguration**>(&result));
      break;
    case Entry::kOpen:
      answer = cfxOpenStorage2(options, reinterpret_cast<IcfxStorage**>(&result));
      break;
    case Entry::kCreate:
      answer = cfxCreateStorage2(options, reinterpret_cast<IcfxStorage**>(&result));
      break;
  }
  // The mark is compared before anything is read, because it is no library's answer.
  if (result == &g_mark) return {answer, kUntouched};
  if (result == nullptr) return {answer, kNull};
  const auto* given = static_cast<const TestAnswer*>(result);
  return {answer, given->library, given->entry, given->options};
}

// The record holds the pointer and not a copy, so the text must outlive it. The name is stored
// whatever the flags and size say, which lets a row check that it is ignored.
cfxStartupOptions Record(uint32_t size, uint32_t flags, const wchar_t* implementation) {
  cfxStartupOptions options{};
  options.size = size;
  options.flags = flags;
  options.implementationName = const_cast<wchar_t*>(implementation);
  return options;
}

enum class Kind { kMissing, kFile, kFifo, kLink, kDirectory };

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call reads it.
void WriteTo(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

// The directory file as the kind says: a file holding `text`, or a link to `text`.
void MakeDirectoryFile(Kind kind, const std::string& text) {
  const std::string file = stubtest::DirectoryFile();
  // The row before may have left a file, a FIFO, a link or a directory here, and mkfifo and
  // create_symlink fail on a path that exists. A link is removed without its target, so the file
  // it points to survives.
  std::filesystem::remove_all(file);
  switch (kind) {
    case Kind::kMissing:
      break;
    case Kind::kFile:
      WriteTo(file, text);
      break;
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Kind::kLink:
      // Here the text is the target of the link and not the content of a file.
      std::filesystem::create_symlink(text, file);
      break;
    case Kind::kDirectory:
      std::filesystem::create_directory(file);
      break;
  }
}

// Maps to the number that the test libraries put in TestAnswer::entry, which shows that a request
// reached the matching export.
int EntryNumber(Entry entry) {
  return entry == Entry::kGet ? kTestEntryGet : entry == Entry::kOpen ? kTestEntryOpen : kTestEntryCreate;
}

// ---- The directory file: read at every load, its first token joined to the name

TEST(Loader, TheDirectoryFilesFirstTokenNamesWhereTheDefaultLibraryIsLoadedFrom) {
  CFX_IN_STUB_INSTALLATION([] {
    const std::string dir = cfxtest::TestDir();
    // A directory whose library path has exactly 255 characters, and one a
    // character longer: the longest path that is used, and the first refused.
    const std::string tail = "/libcfxout.so";
    // The tail has 13 characters. For a dir of 40, 255 - 13 - 40 - 1 gives 201 d's, so the
    // directory has 242 characters and the whole path 255. The sizes are unsigned, so dir must
    // stay below 241 characters.
    const std::string longest = dir + "/" + std::string(255 - tail.size() - dir.size() - 1, 'd');
    const std::string longer = longest + "e";
    stubtest::InstallLibraries(longest);
    // The libraries are installed in the refused directory too, so that row fails for its length
    // and not for a missing file.
    stubtest::InstallLibraries(longer);
    // A relative token would name the current directory, where the libraries are too.
    stubtest::InstallLibraries(dir + "/here");
    std::filesystem::current_path(dir);
    const std::string good = dir + "/good.dir";
    // The file is a valid directory file in itself, so the row that links to it can fail for being
    // a link and for no other reason.
    WriteTo(good, dir + "\n");
    const struct {
      const char* what;
      Kind kind;
      // The content for kFile and the target for kLink; the other kinds do not use it.
      std::string text;
      HRESULT result;
    } rows[] = {
        {"missing", Kind::kMissing, "", E_FAIL},
        {"empty", Kind::kFile, "", E_FAIL},
        {"only white space", Kind::kFile, " \t\n\n", E_FAIL},
        {"one token", Kind::kFile, dir + "\n", S_OK},
        {"one token with a final /", Kind::kFile, dir + "/", S_OK},
        {"several tokens", Kind::kFile, "  " + dir + " /nowhere else\n", S_OK},
        {"a path of 255 characters", Kind::kFile, longest, S_OK},
        {"a path of 256 characters", Kind::kFile, longer, E_FAIL},
        {"a token of 1023 bytes", Kind::kFile, "/" + std::string(1022, 'x'), E_FAIL},
        {"a token of 1024 bytes", Kind::kFile, "/" + std::string(1023, 'x'), E_FAIL},
        {"a relative token", Kind::kFile, "here\n", E_FAIL},
        {"the current directory", Kind::kFile, ".", E_FAIL},
        {"a FIFO", Kind::kFifo, "", E_FAIL},
        {"a link to a good file", Kind::kLink, good, E_FAIL},
        {"a directory", Kind::kDirectory, "", E_FAIL},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      MakeDirectoryFile(row.kind, row.text);
      const Outcome outcome = Call(Entry::kGet, nullptr);
      EXPECT_EQ(outcome.result, row.result);
      // A refused directory must leave the caller's result alone, not set it to null.
      EXPECT_EQ(outcome.library, SUCCEEDED(row.result) ? stubtest::kDefaultLibrary : kUntouched);
      if (SUCCEEDED(row.result)) {
        EXPECT_TRUE(IsMapped(CFX_TEST_IMPL_DEFAULT));
      }
      // Ends the runtime between rows. Otherwise the library object, or the failure, that it holds
      // would answer the next row, and the new directory file would not be read.
      EXPECT_EQ(cfx3Finalize(), S_OK);
    }
    // The last row left a directory standing where the file belongs.
    std::filesystem::remove_all(stubtest::DirectoryFile());
  });
}

// ---- The implementation: which library and entry answer, and what they are given

TEST(Loader, TheRecordPicksTheLibraryAndEachEntryAnswersOrIsRefused) {
  // The rows share one runtime, so the default and the named libraries are loaded side by side and
  // a failed one must not disturb the rest. The records differ in size, flags and name to show
  // when the loader falls back to the default.
  CFX_IN_STUB_INSTALLATION([] {
    constexpr uint32_t kImpl = CFX_STARTUP_IMPLEMENTATION;
    const int kDefault = stubtest::kDefaultLibrary;
    const struct {
      const char* what;
      bool null;
      uint32_t size, flags;
      const wchar_t* name;
      Entry entry;
      HRESULT result;
      // A library that cannot be loaded leaves the result untouched; a loaded one without the
      // entry gives E_NOTIMPL and null. For noanswer the entries differ: a get that yields null is
      // E_FAIL, while an open that yields null stays S_OK.
      int library;
    } rows[] = {
        {"null record, get", true, 0, 0, nullptr, Entry::kGet, S_OK, kDefault},
        {"null record, open", true, 0, 0, nullptr, Entry::kOpen, S_OK, kDefault},
        {"null record, create", true, 0, 0, nullptr, Entry::kCreate, S_OK, kDefault},
        {"60 with the name", false, 60, kImpl, L"full", Entry::kGet, S_OK, stubtest::kFullLibrary},
        {"60 with the name, open", false, 60, kImpl, L"full", Entry::kOpen, S_OK, stubtest::kFullLibrary},
        {"60 with the name, create", false, 60, kImpl, L"full", Entry::kCreate, S_OK, stubtest::kFullLibrary},
        {"60 without the flag", false, 60, CFX_STARTUP_NAME, L"full", Entry::kGet, S_OK, kDefault},
        {"60 with the flag and no name", false, 60, kImpl, nullptr, Entry::kOpen, S_OK, kDefault},
        {"56 with the name", false, 56, kImpl, L"full", Entry::kGet, S_OK, kDefault},
        {"48 with the name", false, 48, kImpl, L"full", Entry::kCreate, S_OK, kDefault},
        {"get only, get", false, 60, kImpl, L"getonly", Entry::kGet, S_OK, stubtest::kGetOnlyLibrary},
        {"get only, open", false, 60, kImpl, L"getonly", Entry::kOpen, E_NOTIMPL, kNull},
        {"get only, create", false, 60, kImpl, L"getonly", Entry::kCreate, E_NOTIMPL, kNull},
        {"unloadable, get", false, 60, kImpl, L"unloadable", Entry::kGet, E_FAIL, kUntouched},
        {"unloadable, open", false, 60, kImpl, L"unloadable", Entry::kOpen, E_FAIL, kUntouched},
        {"no answer, get", false, 60, kImpl, L"noanswer", Entry::kGet, E_FAIL, kNull},
        {"no answer, open", false, 60, kImpl, L"noanswer", Entry::kOpen, S_OK, kNull},
        {"no such library", false, 60, kImpl, L"absent", Entry::kGet, E_FAIL, kUntouched},
        {"the entry library itself", false, 60, kImpl, L"cfx", Entry::kGet, E_FAIL, kUntouched},
        {"the entry library itself, open", false, 60, kImpl, L"cfx", Entry::kOpen, E_FAIL, kUntouched},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      cfxStartupOptions record = Record(row.size, row.flags, row.name);
      cfxStartupOptions* given = row.null ? nullptr : &record;
      const Outcome outcome = Call(row.entry, given);
      EXPECT_EQ(outcome.result, row.result);
      EXPECT_EQ(outcome.library, row.library);
      // Without an answer the entry and the options are just defaults and say nothing about the
      // call.
      if (outcome.library > 0) {
        EXPECT_EQ(outcome.entry, EntryNumber(row.entry));
        EXPECT_EQ(outcome.options, given) << "the caller's record is passed on as it is";
      }
    }
    // One finalisation is enough for all the rows, because the requests after the first add no
    // reference to the runtime.
    EXPECT_EQ(cfx3Finalize(), S_OK);
  });
}

TEST(Loader, BadNamesAreRefusedWithoutLoadingAnything) {
  CFX_IN_STUB_INSTALLATION([] {
    // With lib and .so this makes a file name of 256 characters, one over the limit of 255 before
    // a directory is even added.
    const std::wstring tooLong(250, L'n');
    const struct {
      const char* what;
      std::wstring name;
    } rows[] = {
        {"empty", L""},
        {"a directory part", L"sub/full"},
        {"a climb", L"../full"},
        {"two dots inside", L"fu..ll"},
        {"longer than the path allows", tooLong},
    };
    // The runtime itself is made first, so that only the library could be new.
    ASSERT_EQ(cfx3Initialize(), S_OK);
    // The list of mapped files is the evidence: a library that was loaded and then rejected would
    // still show up in it.
    const auto before = stubtest::MappedFiles();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      for (Entry entry : {Entry::kGet, Entry::kOpen, Entry::kCreate}) {
        cfxStartupOptions record = Record(60, CFX_STARTUP_IMPLEMENTATION, row.name.c_str());
        const Outcome outcome = Call(entry, &record);
        EXPECT_EQ(outcome.result, E_FAIL);
        EXPECT_EQ(outcome.library, kUntouched);
      }
    }
    EXPECT_EQ(stubtest::MappedFiles(), before);
    // A null record would pick the default library, which is not loaded yet. The unchanged list
    // below shows that the missing result pointer is noticed before any load.
    EXPECT_EQ(cfxGetConfiguration2(nullptr, nullptr), E_POINTER) << "no place for a configuration";
    EXPECT_EQ(stubtest::MappedFiles(), before);
    EXPECT_EQ(cfx3Finalize(), S_OK);
  });
}

// ---- Loading once, and the runtime's references

// A library stays mapped after the last finalisation: what it made may still be
// released, and a new runtime uses it again.
TEST(Loader, ALibraryIsLoadedOncePerRuntimeAndStaysMappedAfterTheLastFinalisation) {
  CFX_IN_STUB_INSTALLATION([] {
    EXPECT_EQ(cfx3Finalize(), S_OK) << "no runtime: nothing to do";
    // Each library object passes its one test point when it is made.
    constexpr char kMade[] = "stub2/cfxDynamicLibrary.cpp";
    stubtest::ResetReached();
    // This first request makes the runtime and counts as its first reference; the next two
    // requests add none. With the one cfx3Initialize further down there are two references, so the
    // second finalisation is the last.
    EXPECT_EQ(Call(Entry::kGet, nullptr).library, stubtest::kDefaultLibrary);
    EXPECT_EQ(Call(Entry::kOpen, nullptr).library, stubtest::kDefaultLibrary);
    EXPECT_EQ(Call(Entry::kCreate, nullptr).library, stubtest::kDefaultLibrary);
    EXPECT_EQ(stubtest::ReachedIn(kMade), 1) << "found in the map, not made again";

    // Two initialisations and one finalisation keep the runtime; the last ends it,
    // and the next request makes the library object again over the same mapping.
    EXPECT_EQ(cfx3Initialize(), S_OK);
    EXPECT_EQ(cfx3Finalize(), S_OK);
    EXPECT_TRUE(IsMapped(CFX_TEST_IMPL_DEFAULT));
    EXPECT_EQ(cfx3Finalize(), S_OK);
    EXPECT_TRUE(IsMapped(CFX_TEST_IMPL_DEFAULT));

    // This time both references are explicit and exist before the request, which adds none of its
    // own.
    EXPECT_EQ(cfx3Initialize(), S_OK);
    EXPECT_EQ(cfx3Initialize(), S_OK);
    EXPECT_EQ(Call(Entry::kGet, nullptr).result, S_OK);
    // The count is not reset in between: 1 from the first runtime and 1 from this one.
    EXPECT_EQ(stubtest::ReachedIn(kMade), 2) << "a new runtime, a new library object";
    EXPECT_EQ(cfx3Finalize(), S_OK);
    EXPECT_EQ(cfx3Finalize(), S_OK);
    EXPECT_TRUE(IsMapped(CFX_TEST_IMPL_DEFAULT));
  });
}

// The runtime remembers a library that failed to load. The test replaces the bad file by a good
// one and shows that the remembered failure holds as long as one reference to the runtime is left.
TEST(Loader, AFailedLibraryKeepsFailingUntilTheLastFinalisationAndIsTriedAgainAfter) {
  CFX_IN_STUB_INSTALLATION([] {
    const std::string link = cfxtest::TestDir() + "/libunloadable.so";
    cfxStartupOptions record = Record(60, CFX_STARTUP_IMPLEMENTATION, L"unloadable");
    // This reference is held until the second finalisation, so the requests in between meet the
    // same runtime.
    ASSERT_EQ(cfx3Initialize(), S_OK);
    {
      stubtest::CapturedStdout out;
      EXPECT_EQ(Call(Entry::kGet, &record).result, E_FAIL);
      EXPECT_NE(out.Text().find("Failed to load " + link + " with error "), std::string::npos) << out.Text();
    }
    // Mended on disk: the runtime still answers the failure it met.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(CFX_TEST_IMPL_FULL, link);
    EXPECT_EQ(Call(Entry::kGet, &record).result, E_FAIL);
    // The failure belongs to the library and not to the entry: open was not tried before, yet it
    // is refused as well.
    EXPECT_EQ(Call(Entry::kOpen, &record).result, E_FAIL);
    // The count goes from one to two and back to one, which must not clear the failure.
    EXPECT_EQ(cfx3Initialize(), S_OK);
    EXPECT_EQ(cfx3Finalize(), S_OK);
    EXPECT_EQ(Call(Entry::kGet, &record).result, E_FAIL) << "one finalisation of two";
    EXPECT_EQ(cfx3Finalize(), S_OK);
    // The runtime is gone, so this request makes a new one and takes the reference that the final
    // cfx3Finalize gives back.
    const Outcome again = Call(Entry::kGet, &record);
    EXPECT_EQ(again.result, S_OK);
    // The record still says unloadable, but the link of that name now leads to the full library.
    EXPECT_EQ(again.library, stubtest::kFullLibrary);
    EXPECT_EQ(cfx3Finalize(), S_OK);
  });
}

// ---- Allocation failures at each test point

TEST(Loader, EachTestPointAnswersOutOfMemoryReleasesTheRuntimeAndTheNextCallWorks) {
  CFX_IN_STUB_INSTALLATION([] {
    const struct {
      const char* what;
      // The source whose points are armed. A first request passes all three: cfx3.cpp for the
      // runtime, cfxRuntime.cpp for the library's entry and cfxDynamicLibrary.cpp for the library
      // object.
      const char* file;
      std::function<HRESULT()> call;
    } rows[] = {
        {"initialise", "stub2/cfx3.cpp", [] { return cfx3Initialize(); }},
        {"get", "stub2/cfx3.cpp", [] { return Call(Entry::kGet, nullptr).result; }},
        {"open", "stub2/cfx3.cpp", [] { return Call(Entry::kOpen, nullptr).result; }},
        {"create", "stub2/cfx3.cpp", [] { return Call(Entry::kCreate, nullptr).result; }},
        {"library entry", "stub2/cfxRuntime.cpp", [] { return Call(Entry::kGet, nullptr).result; }},
        {"library object", "stub2/cfxDynamicLibrary.cpp", [] { return Call(Entry::kGet, nullptr).result; }},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      // Clears a report left by the row before, so that the check after the call sees this row's
      // own.
      stubtest::TakeLockdown();
      stubtest::ArmPointsOf(row.file);
      EXPECT_EQ(row.call(), E_OUTOFMEMORY);
      stubtest::ArmPointsOf("");
      EXPECT_TRUE(stubtest::TakeLockdown()) << "reported as an allocation failure";
      // Another thread finds the runtime mutex free, and the call now works.
      EXPECT_EQ(std::async(std::launch::async, row.call).get(), S_OK);
      // The next row needs a process without a runtime: with one left over, the runtime and the
      // library object would exist already and the armed point would not be passed.
      EXPECT_EQ(cfx3Finalize(), S_OK);
    }
  });
}

// ---- Threads

TEST(Loader, EightThreadsMakingTheFirstRequestAtOnceShareOneRuntimeAndOneLoad) {
  CFX_IN_STUB_INSTALLATION([] {
    constexpr int kThreads = 8;
    // The race is run four times. A round starts without a runtime, thanks to the finalisation at
    // its end, and with fresh counts, so it must again see exactly one runtime and one load.
    for (int round = 0; round < 4; ++round) {
      stubtest::ResetReached();
      std::atomic<int> ready{0};
      std::vector<std::future<Outcome>> calls;
      for (int i = 0; i < kThreads; ++i)
        calls.push_back(std::async(std::launch::async, [&ready, i] {
          // The gate lets the requests start together once all eight threads are here. It depends
          // on std::launch::async, since a deferred call would wait for threads that have not
          // started.
          ready.fetch_add(1);
          while (ready.load() < kThreads) std::this_thread::yield();
          // Threads 0, 3 and 6 open and the other five get, so different entries compete for the
          // same default library.
          return Call(i % 3 == 0 ? Entry::kOpen : Entry::kGet, nullptr);
        }));
      for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Outcome outcome = call.get();
        EXPECT_EQ(outcome.result, S_OK);
        EXPECT_EQ(outcome.library, stubtest::kDefaultLibrary);
      }
      EXPECT_EQ(stubtest::ReachedIn("stub2/cfx3.cpp"), 1) << "one runtime made";
      EXPECT_EQ(stubtest::ReachedIn("stub2/cfxDynamicLibrary.cpp"), 1) << "one load";
      // One runtime: a single finalisation ends it.
      EXPECT_EQ(cfx3Finalize(), S_OK);
    }
  });
}

// ---- The real in-process library

TEST(Loader, TheInProcessLibraryNamedByTheRecordHandsTheServerItsConfiguration) {
  CFX_IN_STUB_INSTALLATION([] {
    cfxStartupOptions record = Record(60, CFX_STARTUP_IMPLEMENTATION | CFX_STARTUP_MODE, L"cfxin");
    record.mode = CFX_MODE_SERVER;
    IcfxConfiguration* configuration = nullptr;
    HRESULT result = cfxGetConfiguration2(&record, &configuration);
    // CFX_E_RETRY is not a final answer, so the call is repeated once; a second CFX_E_RETRY would
    // fail the check below.
    if (result == CFX_E_RETRY) result = cfxGetConfiguration2(&record, &configuration);
    EXPECT_EQ(result, S_OK);
    ASSERT_NE(configuration, nullptr);
    EXPECT_TRUE(IsMapped(CFX_IN_LIBRARY));
    // Kept for comparing addresses after the Release, not for calling through.
    IcfxConfiguration* server = configuration;
    EXPECT_EQ(configuration->Release(), 1u) << "the server configuration itself: the singleton keeps a reference";

    // The same record with another mode: the library and the runtime are the same, so the mode
    // alone accounts for the different object.
    record.mode = 0;
    configuration = nullptr;
    EXPECT_EQ(cfxGetConfiguration2(&record, &configuration), S_OK) << "other callers get a facade of their own";
    ASSERT_NE(configuration, nullptr);
    EXPECT_NE(configuration, server);
    // Zero shows that the caller held the sole reference to the facade, unlike the server
    // configuration above.
    EXPECT_EQ(configuration->Release(), 0u);
  });
}

// A facade released after the last finalisation runs code still mapped, and a new
// runtime in the same process reaches the same server and store again.
TEST(Loader, AFacadeOutlivesTheLastFinalisationAndANewRuntimeOpensTheStoreAgain) {
  CFX_IN_STUB_INSTALLATION([] {
    cfxStartupOptions record = Record(60, CFX_STARTUP_IMPLEMENTATION, L"cfxin");
    // The helper repeats a request once on CFX_E_RETRY, for the first runtime and for the second
    // alike.
    const auto get = [&](IcfxConfiguration** out) {
      HRESULT result = cfxGetConfiguration2(&record, out);
      if (result == CFX_E_RETRY) result = cfxGetConfiguration2(&record, out);
      return result;
    };
    IcfxConfiguration* first = nullptr;
    ASSERT_EQ(get(&first), S_OK);
    wchar_t* url = nullptr;
    ASSERT_EQ(first->GetURL(&url), S_OK);
    // The text belongs to the caller and has to be given back through cfxFree.
    cfxFree(url);
    // No cfx3Initialize was called; the request made the runtime, so this single finalisation is
    // the last one although the facade is still held.
    EXPECT_EQ(cfx3Finalize(), S_OK) << "the last finalisation";
    EXPECT_TRUE(IsMapped(CFX_IN_LIBRARY));
    EXPECT_EQ(first->Release(), 0u);

    IcfxConfiguration* second = nullptr;
    ASSERT_EQ(get(&second), S_OK) << "a new runtime opens the store again";
    // The pointer still holds the address freed above. If GetURL failed without writing to it,
    // cfxFree would otherwise be given the same address twice.
    url = nullptr;
    EXPECT_EQ(second->GetURL(&url), S_OK);
    cfxFree(url);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(cfx3Finalize(), S_OK);
  });
}

}  // namespace
