#pragma once
// The one way every file the store writes is opened: never through a symbolic
// link, never blocking on a FIFO or a device, and only ever a regular file.
//
// A name that another user may have planted (a link to a file of someone
// else, a FIFO that would stall the open for ever, a device) is refused
// before anything is read or written, and what it names is left exactly as it
// was: truncation is applied only once the file is known to be a regular one.
#include <cstdint>

namespace zk::qal::osdep {

// Opens `path` with `flags`: an access mode (O_RDONLY, O_WRONLY, O_RDWR) and
// any of O_CREAT, O_EXCL, O_TRUNC, O_APPEND. The last component is never
// followed when it is a link (ELOOP); anything but a regular file is closed
// again untouched (EINVAL). A file this call creates gets exactly
// `createMode`, whatever the umask; an existing file keeps its mode. The
// descriptor is blocking and closed on exec. -1 with errno on failure.
int32_t OpenRegularFile(const char* path, int32_t flags, uint32_t createMode);

}  // namespace zk::qal::osdep
