#pragma once
// Another local user who read-locks the files of a directory it may open, as
// any user may lock a file it can read: what root's named events must never
// let keep anything of root's.
#include <sys/types.h>

#include <string>
#include <vector>

namespace cfxtest {

// A child process of `user` (root only) that read-locks each file of `dir` it
// finds, `names` alone or every one, looking again every 20 ms, and keeps the
// locks until it is killed with this object.
class ForeignLocker {
 public:
  ForeignLocker(const std::string& dir, std::vector<std::string> names, uid_t user = 65534);
  ~ForeignLocker();
  ForeignLocker(const ForeignLocker&) = delete;
  ForeignLocker& operator=(const ForeignLocker&) = delete;

  // Whether another process holds a read lock on the file, within a minute.
  static bool Holds(const std::string& path);

 private:
  pid_t pid_ = -1;
};

}  // namespace cfxtest
