#pragma once
// Words for a file that could not be made or written for want of room. A full
// disk and a file system out of inodes give the caller the same error, and an
// administrator needs to know which to free.
#include <string>

namespace zk::qal::osdep {

// True for the errors that mean no room is left (ENOSPC, EDQUOT).
bool IsNoSpace(int error) noexcept;

// "no space (inodes) left on DIR" when the file system that holds `dir` has no
// inode left for this user, else "no space left on DIR".
std::string NoSpaceText(const std::string& dir);

}  // namespace zk::qal::osdep
