/*
 * Loads a shared library with dlopen and looks up symbols in it. Loading records a failure in
 * loadError_ instead of throwing, and getSymbol later raises that text. The object keeps its file
 * name after unload, so load() can open the same file again.
 */
#include "zk/qal/osdep/SharedLibrary.h"

#include <dlfcn.h>

#include <cerrno>
#include <utility>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep {

namespace {

// dlerror hands out its text once and then clears it, so it is copied at once.
ANSIString LoaderText(const char* fallback) {
  const char* text = ::dlerror();
  return ANSIString(text != nullptr ? text : fallback);
}

}  // namespace

SharedLibrary::SharedLibrary(const String& name, bool unloadOnDestroy)
    : fileName_(makeLibraryFileName(name)), unloadOnDestroy_(unloadOnDestroy) {
  load();
}

SharedLibrary::SharedLibrary(const ANSIString& name, bool unloadOnDestroy)
    : SharedLibrary(String(name), unloadOnDestroy) {}

SharedLibrary::SharedLibrary(const SharedLibrary& other)
    : fileName_(other.fileName_), unloadOnDestroy_(other.unloadOnDestroy_) {
  // dlopen counts references, so each copy's own dlclose leaves the other handles valid.
  if (other.isLoaded()) load();
}

SharedLibrary& SharedLibrary::operator=(const SharedLibrary& other) {
  // The new library is loaded before the old one is let go; after the swap, `copy` holds the old
  // handle and its unload flag, and its destructor applies them.
  SharedLibrary copy(other);
  swap(copy);
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (unloadOnDestroy_) SharedLibrary::unload();
}

int32_t SharedLibrary::unload() {
  if (handle_ == nullptr) return 0;
  const int32_t result = ::dlclose(handle_);
  handle_ = nullptr;
  return result;
}

void SharedLibrary::load() {
  if (fileName_.empty()) return;
  // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_GLOBAL offers
  // the symbols to libraries loaded later.
  handle_ = ::dlopen(ANSIString(fileName_).c_str(), RTLD_NOW | RTLD_GLOBAL);
  loadError_ = handle_ == nullptr ? LoaderText("cannot load shared library") : ANSIString();
}

void SharedLibrary::load(const String& name) {
  if (!fileName_.empty()) ZK_QAL_THROW(exception::InvalidOperation);
  fileName_ = makeLibraryFileName(name);
  load();
}

void* SharedLibrary::getSymbol(const ANSIString& name, int32_t optional) {
  // The failures carry ENOENT: nothing of that name could be found.
  if (handle_ == nullptr) {
    if (optional != 0) return nullptr;
    ZK_QAL_THROW(PosixError,
                 loadError_.empty() ? ANSIString("shared library not loaded") : loadError_,
                 ENOENT);
  }
  ::dlerror();
  if (void* symbol = ::dlsym(handle_, name.c_str())) return symbol;
  // Only 1 allows a missing symbol: with 2, an unloaded library gives null but a missing symbol
  // still throws.
  if (optional == 1) return nullptr;
  ZK_QAL_THROW(PosixError, LoaderText("undefined symbol"), ENOENT);
}

void* SharedLibrary::getSymbol(const String& name, int32_t optional) {
  return getSymbol(ANSIString(name), optional);
}

void SharedLibrary::swap(SharedLibrary& other) noexcept {
  fileName_.swap(other.fileName_);
  std::swap(handle_, other.handle_);
  std::swap(unloadOnDestroy_, other.unloadOnDestroy_);
  loadError_.swap(other.loadError_);
}

// Only the last component is tested for a dot: "v1.2/foo" becomes "v1.2/libfoo.so", while
// "libm.so.6" stays as it is.
String SharedLibrary::makeLibraryFileName(const String& name) {
  const String last = path::GetFileName(name);
  if (last.empty() || last.find(L'.', 0) != String::npos) return name;
  String completed(L"lib");
  completed += last;
  completed += L".so";
  const String directory = path::GetDirectory(name);
  return directory.empty() ? completed : path::Combine(directory, completed);
}

}  // namespace zk::qal::osdep
