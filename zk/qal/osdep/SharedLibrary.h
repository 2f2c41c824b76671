#pragma once
// zk::qal::osdep::SharedLibrary: one library loaded at run time. A bare name
// is completed to a file name ("cfxutils" -> "libcfxutils.so"); loading never
// throws: a library that could not be loaded shows as isLoaded() false and at
// the first symbol lookup, which then reports the loader's text.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep {

class SharedLibrary {
 public:
  // Empty name, not loaded, unloaded on destruction.
  SharedLibrary() = default;
  // Completes the name and loads it.
  explicit SharedLibrary(const String& name, bool unloadOnDestroy = true);
  explicit SharedLibrary(const ANSIString& name, bool unloadOnDestroy = true);
  // A copy of a loaded library loads the same file again for its own handle.
  SharedLibrary(const SharedLibrary& other);
  SharedLibrary& operator=(const SharedLibrary& other);
  virtual ~SharedLibrary();

  // dlclose when loaded; its result, or 0 when nothing was loaded.
  virtual int32_t unload();
  // Loads the file name (when there is one), now and globally.
  virtual void load();
  // Names and loads an object that has no name yet; InvalidOperation otherwise.
  void load(const String& name);

  bool isLoaded() const noexcept { return handle_ != nullptr; }
  void* getHandle() const noexcept { return handle_; }
  const String& getFileName() const noexcept { return fileName_; }
  // The loader's text for the last failed load; empty after a successful one.
  const ANSIString& getLoadError() const noexcept { return loadError_; }

  // The symbol's address. Not loaded: null when `optional` is non-zero, else
  // PosixError with the loader's text. Loaded but missing: null when
  // `optional` is exactly 1, else PosixError with the loader's text.
  void* getSymbol(const ANSIString& name, int32_t optional = 0);
  void* getSymbol(const String& name, int32_t optional = 0);

  void swap(SharedLibrary& other) noexcept;

  // "lib" + name + ".so" in the same directory, unless the last component is
  // empty or already holds a '.'.
  static String makeLibraryFileName(const String& name);

 private:
  String fileName_;
  void* handle_ = nullptr;
  bool unloadOnDestroy_ = true;
  // The loader's text for the last failed load: its own error state is per
  // thread and cleared by the next loader call, so it is kept here.
  ANSIString loadError_;
};

}  // namespace zk::qal::osdep
