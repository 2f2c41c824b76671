#include "source/Servers/Stub/cfxInstallDirectory.h"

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

void Refuse() noexcept {
  g_refused = true;
  cfxTraceLoaderFailure("refused the installation directory in \"%s\": it does not fit",
                        zk::qal::osdep::kInstallationDirectoryFile);
}

}  // namespace

void cfxReadInstallDirectory() noexcept {
  if (g_read) return;
  g_read = true;
  try {
    std::string token;
    const auto found = zk::qal::osdep::ReadDirectoryToken(zk::qal::osdep::kInstallationDirectoryFile,
                                                          kCfxMaxDirectoryToken, token);
    if (found == zk::qal::osdep::DirectoryToken::kTooLong) return Refuse();
    if (found == zk::qal::osdep::DirectoryToken::kNone) return;
    const zk::qal::String wide(token.c_str());
    if (wide.size() > kMaxCharacters) return Refuse();
    std::wmemcpy(g_directory, wide.c_str(), wide.size() + 1);
  } catch (...) {
    // No memory for the text at load: the directory stays unknown.
    g_refused = true;
  }
}

const wchar_t* cfxInstallDirectory() noexcept { return g_directory; }

bool cfxInstallDirectoryRefused() noexcept { return g_refused; }
