/*
 * Forwards configuration, text and GUID calls to functions looked up in two libraries at run time.
 * The directory file gives the place, cfxLoadBridgeLibraries opens both libraries there and fills
 * the function table, and the wrappers call through that table. Until cfxBridgeInitialize has run,
 * each wrapper that reaches for the table goes through the loader first. Two separate counts, load
 * references and initialisation depth, decide when finalising and closing really happen.
 */
#include "zk/qal/osdep/EntryBridge.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "zk/qal/osdep/DirectoryFile.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace {

using zk::qal::osdep::BridgeGuid;

constexpr int32_t kFail = static_cast<int32_t>(0x80004005);     // E_FAIL
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);  // E_POINTER
// At this depth further initialise calls still return 0 but are no longer counted, which keeps the
// counter from overflowing.
constexpr int32_t kMaxInitialisations = 1000000;
constexpr std::size_t kMaxDirectory = 1023;

// A null member means not bound, either because nothing is loaded or because dlsym did not find
// the name, so callers test each pointer before using it.
struct Bound {
  int32_t (*getConfiguration)(const wchar_t*, uint32_t, void**) = nullptr;
  int32_t (*getConfigurationEx)(const void*, void**) = nullptr;
  int32_t (*initialize)() = nullptr;
  int32_t (*finalize)() = nullptr;
  wchar_t* (*u32ToString)(uint32_t) = nullptr;
  BridgeGuid (*guidFromString)(const wchar_t*) = nullptr;
  wchar_t* (*guidToString)(BridgeGuid) = nullptr;
  void (*free)(void*) = nullptr;
};

// All of it guarded by Lock().
struct State {
  bool directoryRead = false;
  std::string directory;
  std::string directoryCopy;  // the same text, for the second getter
  std::string slots[8];       // never filled by the reader
  int32_t loadCount = 0;
  bool loadAttempted = false;
  void* entryLibrary = nullptr;
  void* utilityLibrary = nullptr;
  Bound bound;
  bool initialised = false;
  int32_t initialisations = 0;
};

// Must be recursive: public functions call one another while holding it, as cfxBridgeFinalize does
// with cfxUnloadBridgeLibraries, and a plain mutex would deadlock there.
zk::qal::osdep::RecursiveMutex& Lock() {
  static zk::qal::osdep::RecursiveMutex lock;
  return lock;
}

State& Bridge() {
  static State state;
  return state;
}

using Guard = std::lock_guard<zk::qal::osdep::RecursiveMutex>;

// The first token of the file, or empty when there is none or it is too long.
std::string FirstToken(const char* path) {
  std::string token;
  // The answer can be dropped because a refused or missing token leaves the string empty, which is
  // what callers test.
  zk::qal::osdep::ReadDirectoryToken(path, kMaxDirectory, token);
  return token;
}

// `directory` must not be empty, since back() is undefined then; the loader returns before this
// when it is. Both "/opt/x" and "/opt/x/" give "/opt/x/libcfx.so".
std::string LibraryPath(const std::string& directory, const char* file) {
  std::string path = directory;
  if (path.back() != '/') path += '/';
  return path + file;
}

template <class F>
void Bind(void* library, const char* name, F& pointer) {
  pointer = reinterpret_cast<F>(::dlsym(library, name));
}

// Before initialisation each call after the first takes another load reference: three wrapper
// calls leave loadCount at 3 when the libraries opened, and three unload calls are then needed to
// close them.
void BindIfNeeded() {
  if (!Bridge().initialised) cfxLoadBridgeLibraries();
}

}  // namespace

void cfxReadDirFile() {
  Guard hold(Lock());
  State& state = Bridge();
  if (state.directoryRead) return;
  state.directoryRead = true;  // a failed read is not retried
  state.directory = FirstToken(zk::qal::osdep::kInstallationDirectoryFile);
  state.directoryCopy = state.directory;
}

// The pointer refers to the shared state's own string, so it must not be used after the last
// unload has cleared that string.
const char* cfxGetStorageDirectory() {
  Guard hold(Lock());
  cfxReadDirFile();
  return Bridge().directory.empty() ? nullptr : Bridge().directory.c_str();
}

const char* cfxGetInstallationDirectory() {
  Guard hold(Lock());
  cfxReadDirFile();
  return Bridge().directoryCopy.empty() ? nullptr : Bridge().directoryCopy.c_str();
}

namespace {

template <int Slot>
const char* DirectorySlot() {
  Guard hold(Lock());
  cfxReadDirFile();
  const std::string& text = Bridge().slots[Slot - 1];
  return text.empty() ? nullptr : text.c_str();
}

}  // namespace

const char* cfxGetDirectorySlot1() { return DirectorySlot<1>(); }
const char* cfxGetDirectorySlot2() { return DirectorySlot<2>(); }
const char* cfxGetDirectorySlot3() { return DirectorySlot<3>(); }
const char* cfxGetDirectorySlot4() { return DirectorySlot<4>(); }
const char* cfxGetDirectorySlot5() { return DirectorySlot<5>(); }
const char* cfxGetDirectorySlot6() { return DirectorySlot<6>(); }
const char* cfxGetDirectorySlot7() { return DirectorySlot<7>(); }

const char* cfxGetDirectorySlot8() {
  Guard hold(Lock());
  cfxReadDirFile();
  return Bridge().slots[7].c_str();  // its text as it is, also when empty
}

void cfxLoadBridgeLibraries() {
  Guard hold(Lock());
  State& state = Bridge();
  if (state.initialised) return;
  if (state.loadAttempted) {
    ++state.loadCount;
    return;
  }
  state.loadAttempted = true;
  cfxReadDirFile();
  if (state.directory.empty()) return;
  // RTLD_NOW resolves undefined functions here, so a missing dependency shows as a null handle
  // instead of ending the process at a later call.
  state.utilityLibrary = ::dlopen(LibraryPath(state.directory, "libcfxutils.so").c_str(), RTLD_NOW);
  state.entryLibrary = ::dlopen(LibraryPath(state.directory, "libcfx.so").c_str(), RTLD_NOW);
  // Both handles are needed before any name is looked up; with one missing the table stays null
  // and the wrappers give their neutral answers.
  if (state.utilityLibrary == nullptr || state.entryLibrary == nullptr) return;
  Bound& bound = state.bound;
  Bind(state.entryLibrary, "cfxGetConfiguration", bound.getConfiguration);
  Bind(state.entryLibrary, "cfxGetConfigurationEx", bound.getConfigurationEx);
  Bind(state.entryLibrary, "cfxInitialize", bound.initialize);
  Bind(state.entryLibrary, "cfxFinalize", bound.finalize);
  Bind(state.utilityLibrary, "cfxU32ToString", bound.u32ToString);
  Bind(state.utilityLibrary, "cfxGuidFromString", bound.guidFromString);
  Bind(state.utilityLibrary, "cfxGuidToString", bound.guidToString);
  Bind(state.utilityLibrary, "cfxFree", bound.free);
  state.loadCount = 1;
}

void cfxUnloadBridgeLibraries() {
  Guard hold(Lock());
  State& state = Bridge();
  // Compares the count before the decrement: 2 becomes 1 and returns, 1 becomes 0 and goes on to
  // close.
  if (state.loadCount-- != 1) return;
  if (state.entryLibrary != nullptr) ::dlclose(state.entryLibrary);
  if (state.utilityLibrary != nullptr) ::dlclose(state.utilityLibrary);
  state.entryLibrary = nullptr;
  state.utilityLibrary = nullptr;
  // The pointers lead into the libraries just closed, so they have to be cleared with them;
  // clearing the two flags below lets the next load start afresh.
  state.bound = Bound();
  state.loadAttempted = false;
  state.directoryRead = false;
  state.directory.clear();
  state.directoryCopy.clear();
}

int32_t cfxBridgeInitialize() {
  Guard hold(Lock());
  State& state = Bridge();
  if (state.initialised) {
    if (state.initialisations < kMaxInitialisations) ++state.initialisations;
    return 0;
  }
  cfxLoadBridgeLibraries();
  // With no bound function the result is 0 and the bridge still becomes initialised, so a matching
  // cfxBridgeFinalize is due. From then on the wrappers take no more load references.
  const int32_t result = state.bound.initialize != nullptr ? state.bound.initialize() : 0;
  state.initialisations = 1;
  state.initialised = true;
  return result;
}

int32_t cfxBridgeFinalize() {
  Guard hold(Lock());
  State& state = Bridge();
  if (!state.initialised) return kFail;
  // After two initialise calls the first finalise lowers the depth from 2 to 1 and returns 0; the
  // second finds 1 and goes on to the real one.
  if (state.initialisations-- != 1) {
    if (state.initialisations < 1) state.initialisations = 1;
    if (state.initialisations > kMaxInitialisations) state.initialisations = kMaxInitialisations;
    return 0;
  }
  // Has to run before the unload, which may close the library holding this function. That unload
  // drops a single reference, so references taken by earlier wrapper calls keep the libraries
  // open.
  const int32_t result = state.bound.finalize != nullptr ? state.bound.finalize() : 0;
  state.initialised = false;
  cfxUnloadBridgeLibraries();
  return result;
}

void* cfxBridgeGetConfiguration(uint32_t mode, const wchar_t* storageName, int32_t* result) {
  Guard hold(Lock());
  BindIfNeeded();
  void* configuration = nullptr;
  int32_t answer = kFail;
  if (auto call = Bridge().bound.getConfiguration) {
    // The entry library takes the name before the mode, the reverse of this function's own order.
    answer = call(storageName, mode, &configuration);
    // Negative results are failures. A success that brought no configuration is turned into one,
    // so callers testing the result need not also test for null.
    if (answer >= 0 && configuration == nullptr) answer = kFail;
  }
  if (result != nullptr) *result = answer;
  return configuration;
}

void* cfxBridgeGetConfigurationEx(const void* startupOptions, int32_t* result) {
  Guard hold(Lock());
  // Refused before binding, so null options neither load anything nor take a load reference.
  if (startupOptions == nullptr) {
    if (result != nullptr) *result = kPointer;
    return nullptr;
  }
  BindIfNeeded();
  void* configuration = nullptr;
  int32_t answer = kFail;
  if (auto call = Bridge().bound.getConfigurationEx) {
    answer = call(startupOptions, &configuration);
    if (answer >= 0 && configuration == nullptr) answer = kFail;
  }
  if (result != nullptr) *result = answer;
  return configuration;
}

// The lock is held through the library call, so another thread cannot unload the code while it
// runs; the same holds for the wrappers below.
wchar_t* cfxBridgeU32ToString(uint32_t value) {
  Guard hold(Lock());
  BindIfNeeded();
  auto call = Bridge().bound.u32ToString;
  return call != nullptr ? call(value) : nullptr;
}

wchar_t* cfxBridgeGuidToString(BridgeGuid guid) {
  Guard hold(Lock());
  BindIfNeeded();
  auto call = Bridge().bound.guidToString;
  return call != nullptr ? call(guid) : nullptr;
}

BridgeGuid cfxBridgeGuidFromString(const wchar_t* text) {
  Guard hold(Lock());
  BindIfNeeded();
  auto call = Bridge().bound.guidFromString;
  return call != nullptr ? call(text) : BridgeGuid{};
}

void cfxBridgeFree(void* block) {
  Guard hold(Lock());
  BindIfNeeded();
  if (auto call = Bridge().bound.free) call(block);
}

// Asking is not passive: before initialisation it triggers the first load, or adds a reference
// once a load has been attempted.
bool cfxBridgeIsLoaded() {
  Guard hold(Lock());
  BindIfNeeded();
  return Bridge().entryLibrary != nullptr && Bridge().utilityLibrary != nullptr;
}
