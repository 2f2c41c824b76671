/*
 * Keeps one process-wide copy of the installation directory as wide text, with a flag for a token
 * that was refused. cfxReadInstallDirectory fills both from the file, and the two getters only
 * hand them out, so before the read they answer an empty directory and no refusal.
 */
#include "source/Servers/Stub/cfxInstallDirectory.h"

#include <cstdio>
#include <cwchar>
#include <string>

#include "source/Servers/stub2/cfxLibraryPath.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/DirectoryFile.h"

namespace {

constexpr std::size_t kMaxCharacters = 256;

// Written only by the load-time initialiser, before any export can run.
wchar_t g_directory[kMaxCharacters + 1];
bool g_read = false;
bool g_refused = false;

void Refuse(const char* why) noexcept {
  g_refused = true;
  char format[128];
  // "%%s" comes out as "%s", which cfxTraceLoaderFailure then fills with the file's name.
  std::snprintf(format, sizeof format, "refused the installation directory in \"%%s\": %s", why);
  cfxTraceLoaderFailure(format, zk::qal::osdep::kInstallationDirectoryFile);
}

}  // namespace

void cfxReadInstallDirectory() noexcept {
  if (g_read) return;
  // Set before the attempt, so a read that fails is not repeated either.
  g_read = true;
  try {
    std::string token;
    const auto found = zk::qal::osdep::ReadDirectoryToken(zk::qal::osdep::kInstallationDirectoryFile,
                                                          kCfxMaxDirectoryToken, token);
    switch (found) {
      case zk::qal::osdep::DirectoryToken::kNone:
      case zk::qal::osdep::DirectoryToken::kNoDescriptors:
        return;
      case zk::qal::osdep::DirectoryToken::kTooLong:
        return Refuse("it does not fit");
      case zk::qal::osdep::DirectoryToken::kRelative:
        return Refuse("not an absolute path");
      case zk::qal::osdep::DirectoryToken::kNotAFile:
        return Refuse("not a regular file");
      case zk::qal::osdep::DirectoryToken::kFound:
        break;
    }
    const zk::qal::String wide(token.c_str());
    // Exactly 256 characters still fit, as the array has one more place for the terminator copied
    // below; 257 are refused.
    if (wide.size() > kMaxCharacters) return Refuse("it does not fit");
    std::wmemcpy(g_directory, wide.c_str(), wide.size() + 1);
  } catch (...) {
    // No memory for the text at load: the directory stays unknown.
    g_refused = true;
  }
}

const wchar_t* cfxInstallDirectory() noexcept { return g_directory; }

bool cfxInstallDirectoryRefused() noexcept { return g_refused; }
