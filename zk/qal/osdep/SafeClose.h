#pragma once
// Closing files. On a real-time kernel a writable file is flushed to disk
// before it is closed, so that what was written survives a power cut.
#include <cstdio>

namespace zk::qal::osdep {

// True when the descriptor is open for writing, or when its flags cannot be read.
bool IsWritableDescriptor(int fd) noexcept;

// 0 or -1 like close. When the flush fails the descriptor stays open. The close
// itself is never repeated, not even after EINTR: Linux has released the
// descriptor by then, and a second close could hit one another thread opened.
int SafeClose(int fd) noexcept;

// 0 or -1 (EOF) like fclose; the same rules as SafeClose.
int SafeFclose(std::FILE* file) noexcept;

}  // namespace zk::qal::osdep
