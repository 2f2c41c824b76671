#pragma once
// libcfx's copy of the installation directory: the first token of
// "/etc/torvane/cfx/cfx.dir", read once when the library is loaded, in at most
// 256 wide characters. A token that does not fit (over 1023 bytes, or over 256
// characters) or is not an absolute path, and a file that is not a regular file,
// are refused (never cut, never waited for) and traced; the in-process binding
// then fails rather than load from a directory nobody named.

// Reads the file unless it has been read; called by the load-time initialiser.
void cfxReadInstallDirectory() noexcept;

// The directory, empty when the file is missing or holds no token.
const wchar_t* cfxInstallDirectory() noexcept;
// True when the file's token was refused.
bool cfxInstallDirectoryRefused() noexcept;
