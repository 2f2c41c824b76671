/*
 * Works out which library file the loader is to open: the installation directory, then "lib", the
 * implementation name and ".so". cfxImplementationLibraryPath reads the directory from its file on
 * every call, takes the name from the start-up options, and leaves the checks and the joining to
 * cfxJoinLibraryPath. That function can also be called directly with a directory and name already
 * at hand, as the in-process binding does.
 */
#include "source/Servers/stub2/cfxLibraryPath.h"

#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

#include "source/Common/cfxErrors.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/DirectoryFile.h"
#include "zk/qal/osdep/Path.h"

namespace {

constexpr wchar_t kDefaultImplementation[] = L"cfxout";
// libcfx itself: asked to load itself as the implementation, it would forward every
// request to its own entry again until the stack ran out.
constexpr wchar_t kEntryLibrary[] = L"cfx";

// Requires a non-null name. It must be a single file name: "a/b" is refused, and so is "x..y",
// because two dots in a row count anywhere in it.
bool IsUsableName(const wchar_t* name) noexcept {
  return name[0] != L'\0' && std::wcschr(name, L'/') == nullptr && std::wcsstr(name, L"..") == nullptr;
}

}  // namespace

void cfxTraceLoaderFailure(const char* format, const char* text) noexcept {
  // Tested first so that no text is formatted when failures are not traced. `format` must hold
  // exactly one "%s"; a message too long for the buffer is cut.
  if ((cfTraceGetFlags() & kCfTraceFailure) == 0) return;
  char message[1536];
  std::snprintf(message, sizeof message, format, text);
  cfTraceIfFlagged(message, kCfTraceFailure);
}

const wchar_t* cfxImplementationName(const cfxStartupOptions* options) noexcept {
  // The size is tested before the flags and the name are read, as a shorter record may not hold
  // them. A flagged null name gives the default, while a flagged empty one is returned and then
  // refused by cfxJoinLibraryPath.
  if (options != nullptr && options->size >= kCfxStartupOptionsSize &&
      (options->flags & CFX_STARTUP_IMPLEMENTATION) != 0 && options->implementationName != nullptr)
    return options->implementationName;
  return kDefaultImplementation;
}

HRESULT cfxJoinLibraryPath(const zk::qal::String& directory, const wchar_t* name, zk::qal::String& path) noexcept {
  try {
    if (!IsUsableName(name)) {
      cfxTraceLoaderFailure("refused implementation name \"%s\"", zk::qal::ANSIString(name).c_str());
      return E_FAIL;
    }
    if (std::wcscmp(name, kEntryLibrary) == 0) {
      cfxTraceLoaderFailure("refused implementation name \"%s\": the entry library itself",
                            zk::qal::ANSIString(name).c_str());
      return E_FAIL;
    }
    // Stops an overlong name before it is copied into a path. A name that just passes still fails
    // the check on the joined path, since "lib" and ".so" add six characters.
    if (std::wcslen(name) > kCfxMaxLibraryPath) {
      cfxTraceLoaderFailure("refused implementation name longer than 255 characters: \"%s\"",
                            zk::qal::ANSIString(name).c_str());
      return E_FAIL;
    }
    zk::qal::String joined(directory);
    // With no directory the result is the bare file name; a separator in front would place it
    // under the root.
    if (!joined.empty()) zk::qal::osdep::path::AddTrailingSeparator(joined);
    joined += L"lib";
    joined += name;
    joined += L".so";
    // For "/opt/cfx" and "cfxout" the count is 8 + 1 + 12 = 21 characters.
    if (joined.size() > kCfxMaxLibraryPath) {
      cfxTraceLoaderFailure("refused implementation path longer than 255 characters: \"%s\"",
                            zk::qal::ANSIString(joined).c_str());
      return E_FAIL;
    }
    // The caller's string is touched only here, so after a refusal it still holds what it held
    // before.
    path.swap(joined);
    return S_OK;
  } catch (...) {
    // Only the texts' allocations can throw here.
    return E_OUTOFMEMORY;
  }
}

HRESULT cfxImplementationLibraryPath(const cfxStartupOptions* options, zk::qal::String& path) noexcept {
  try {
    std::string token;
    switch (zk::qal::osdep::ReadDirectoryToken(zk::qal::osdep::kInstallationDirectoryFile, kCfxMaxDirectoryToken,
                                               token)) {
      case zk::qal::osdep::DirectoryToken::kNone:
        // No token was found, so there is no directory to join; unlike the refusals below, this is
        // not traced here.
        return E_FAIL;
      case zk::qal::osdep::DirectoryToken::kNoDescriptors:
        // Not an unknown installation: the caller is to come again later.
        cfxTraceLoaderFailure("cannot read \"%s\" now: no descriptor left", zk::qal::osdep::kInstallationDirectoryFile);
        return CFX_E_SERVERBUSY;
      case zk::qal::osdep::DirectoryToken::kTooLong:
        cfxTraceLoaderFailure("refused installation directory longer than 1023 bytes in \"%s\"",
                              zk::qal::osdep::kInstallationDirectoryFile);
        return E_FAIL;
      case zk::qal::osdep::DirectoryToken::kRelative:
        cfxTraceLoaderFailure("refused installation directory in \"%s\": not an absolute path",
                              zk::qal::osdep::kInstallationDirectoryFile);
        return E_FAIL;
      case zk::qal::osdep::DirectoryToken::kNotAFile:
        cfxTraceLoaderFailure("refused \"%s\": not a regular file", zk::qal::osdep::kInstallationDirectoryFile);
        return E_FAIL;
      case zk::qal::osdep::DirectoryToken::kFound:
        break;
    }
    return cfxJoinLibraryPath(zk::qal::String(token.c_str()), cfxImplementationName(options), path);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
