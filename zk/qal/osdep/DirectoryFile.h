#pragma once
// The installation-directory file "/etc/torvane/cfx/cfx.dir": its first
// white-space-delimited token names the directory the loaders take libraries
// from. Every reader of the file goes through ReadDirectoryToken, so that none
// of them cuts a token to fit a buffer: a cut path names another directory.
#include <cstddef>
#include <string>

namespace zk::qal::osdep {

inline constexpr const char* kInstallationDirectoryFile = "/etc/torvane/cfx/cfx.dir";

enum class DirectoryToken {
  kNone,     // the file is missing, unreadable, or holds only white space
  kFound,    // `token` holds the first token
  kTooLong,  // the first token is longer than `maxBytes`: refused, `token` empty
};

// Reads the first token of the file at `path`, reading no more than the token
// and the white space before it. `token` is empty unless the answer is kFound.
DirectoryToken ReadDirectoryToken(const char* path, std::size_t maxBytes, std::string& token);

}  // namespace zk::qal::osdep
