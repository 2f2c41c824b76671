#pragma once
// The installation-directory file "/etc/torvane/cfx/cfx.dir": its first
// white-space-delimited token names the directory the loaders take libraries
// from. Every reader of the file goes through ReadDirectoryToken, so that none
// of them cuts a token to fit a buffer (a cut path names another directory),
// blocks on what is not a file, or takes libraries from wherever the process
// happens to stand.
#include <cstddef>
#include <string>

namespace zk::qal::osdep {

inline constexpr const char* kInstallationDirectoryFile = "/etc/torvane/cfx/cfx.dir";

enum class DirectoryToken {
  kNone,      // the file is missing, unreadable, or holds only white space
  kFound,     // `token` holds the first token, an absolute path
  kTooLong,   // the first token is longer than `maxBytes`: refused, `token` empty
  kRelative,  // the first token is not an absolute path: refused, `token` empty
  kNotAFile,  // the path is a link, a directory, a FIFO or a device: refused
  kNoDescriptors,  // the process or the system has no descriptor left to open it: read it later
};

// Reads the first token of the file at `path`, reading no more than the token
// and the white space before it. The file is opened without following a final
// link and without waiting (a FIFO never blocks the reader), and must be a
// regular file. `token` is empty unless the answer is kFound.
DirectoryToken ReadDirectoryToken(const char* path, std::size_t maxBytes, std::string& token);

}  // namespace zk::qal::osdep
