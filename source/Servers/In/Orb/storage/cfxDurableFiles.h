#pragma once
// The file steps the storage's recovery, copies, init marker and downgrade share.
// Each write and sync first passes the engine's file-I/O seam under the name of the
// file it changes, so that a test can fail every one in turn as a full disk or a
// failing device would; without an observer the seam costs one test of a pointer.
//
// Results are errno values (0: done), so that callers can tell a full disk
// (ENOSPC, EDQUOT: CFX_E_DISKFULL) from any other failure (E_FAIL).
#include <cstddef>
#include <cstdint>
#include <string>

#include "objectdb/file/OrbFileIO.h"
#include "support/HResult.h"

// 0 when the seam lets the step go on, else the errno it fails with.
int32_t cfxSeamError(OrbFileOp op, const std::string& path, uint64_t offset, size_t length);

// CFX_E_DISKFULL for a full disk or quota, E_FAIL for any other errno, S_OK for 0.
HRESULT cfxFileErrorResult(int32_t error);

// Writes all of `data` at the descriptor's position; `path` and `offset` name the
// bytes for the seam.
int32_t cfxWriteAll(int fd, const std::string& path, uint64_t offset, const void* data, size_t size);
// fsync of the descriptor of `path`.
int32_t cfxSyncFile(int fd, const std::string& path);
// fsync of a directory, which makes a creation, rename or removal in it durable. A
// file system that cannot sync directories (EINVAL) counts as done.
int32_t cfxSyncDirectory(const std::string& directory);
// Renames and syncs the target's directory; a rename whose sync fails is taken back,
// so that a failure leaves the names as they were (a file the rename replaced stays
// gone).
int32_t cfxRenameDurably(const std::string& from, const std::string& to);
// Removes the file (a missing one counts as removed) and syncs its directory.
int32_t cfxRemoveDurably(const std::string& path);

// The directory part of a path ("." for none, "/" for the root).
std::string cfxParentDirectory(const std::string& path);
