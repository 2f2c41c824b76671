/*
 * Rearranges mounts so that the source and build trees can be reached by other users and under a
 * fresh /tmp. KeepTreeInReach collects the folders on the way to the trees that others may not
 * search, enters a private mount namespace and has OpenUp replace each one. KeptFolders works in
 * two steps: it opens descriptors before the covering mounts are made, and BindBackHidden uses
 * them afterwards. Both ways rest on an open descriptor still naming a folder that its path no
 * longer leads to.
 */
#include "tests/common/TreeInReach.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tests/common/BuildPath.h"

namespace cfxtest {

namespace {

namespace fs = std::filesystem;

std::string Refused(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes each missing level of `path` with mode 0755, whatever the umask.
bool MakeWayDown(const fs::path& path) {
  fs::path at = "/";
  for (const auto& part : path.relative_path()) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) {
      // The umask cuts mkdir's mode: 077 would turn 0755 into 0700 and shut other users out.
      if (::chmod(at.c_str(), 0755) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// An empty directory or file for an entry of the same kind to be bound onto.
bool MakeStandIn(const std::string& path, fs::file_type type) {
  // A bind needs a directory under a directory and a non-directory under anything else, so a plain
  // file also serves for sockets and devices.
  if (type == fs::file_type::directory) return ::mkdir(path.c_str(), 0700) == 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  return fd >= 0 && ::close(fd) == 0;
}

struct Entry {
  std::string name;
  fs::file_type type;
  fs::path target;  // of a link
};

// Covers `level` with a tmpfs of the same owner that every user may search
// (but not list: 0711), holding the level's entries: links made again, all
// else bound back from the level held open.
std::string OpenUp(const std::string& level) {
  // Opened before the tmpfs is mounted, since afterwards the path leads to the tmpfs and not to
  // the entries it covers.
  const int held = ::open(level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) return Refused("opening " + level);
  struct stat owner {};
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(level, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_type type = it->symlink_status(ec).type();
    entries.push_back({it->path().filename(), type,
                       type == fs::file_type::symlink ? fs::read_symlink(it->path(), ec) : fs::path()});
  }
  std::string why;
  if (ec) {
    why = "listing " + level + ": " + ec.message();
  } else if (::fstat(held, &owner) != 0) {
    why = Refused("finding the owner of " + level);
  } else if (const std::string options = "size=1m,mode=0711,uid=" + std::to_string(owner.st_uid) +
                                         ",gid=" + std::to_string(owner.st_gid);
             ::mount("tmpfs", level.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = Refused("covering " + level);
  }
  const std::string from = "/proc/self/fd/" + std::to_string(held) + "/";
  for (auto entry = entries.begin(); why.empty() && entry != entries.end(); ++entry) {
    const std::string to = level + "/" + entry->name;
    // A bind would follow the link and mount what it points to, so the link is created anew.
    if (entry->type == fs::file_type::symlink) {
      if (::symlink(entry->target.c_str(), to.c_str()) != 0) why = Refused("making " + to);
      continue;
    }
    // MS_REC brings along the mounts that lie beneath the entry.
    if (!MakeStandIn(to, entry->type) || ::mount((from + entry->name).c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      why = Refused("binding " + to + " back");
  }
  ::close(held);
  return why;
}

}  // namespace

std::vector<std::string> TreeFolders() {
  std::string source = CFX_SOURCE_TREE;
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  const std::string build = BuildRoot().string();
  // The added slash keeps siblings apart: for a source of /w/src, /w/src/out lies inside it but
  // /w/src-out does not.
  if (build == source || build.starts_with(source + "/")) return {source};
  return {source, build};
}

std::string KeepTreeInReach() {
  if (::geteuid() != 0) return {};
  // Top down: a level is opened up before those below it.
  std::vector<std::string> closed;
  for (const std::string& folder : TreeFolders()) {
    fs::path at = "/";
    for (const auto& part : fs::path(folder).relative_path()) {
      at /= part;
      struct stat info {};
      if (::stat(at.c_str(), &info) != 0) return Refused("finding " + at.string());
      // Mode 0700 has no search bit for others and is collected, 0711 is not. A parent shared by
      // both trees is taken once, or it would be covered twice.
      if ((info.st_mode & S_IXOTH) == 0 && std::find(closed.begin(), closed.end(), at.string()) == closed.end())
        closed.push_back(at.string());
    }
  }
  if (closed.empty()) return {};
  if (::unshare(CLONE_NEWNS) != 0) return Refused("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Refused("making / private");
  for (const std::string& level : closed)
    if (const std::string why = OpenUp(level); !why.empty()) return why;
  return {};
}

KeptFolders::KeptFolders(const std::vector<std::string>& paths) {
  // A failed open is kept as -1 and matters only if that folder turns out to be hidden.
  for (const std::string& path : paths) held_.emplace_back(path, ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

KeptFolders::~KeptFolders() {
  for (const auto& [path, fd] : held_)
    if (fd >= 0) ::close(fd);
}

bool KeptFolders::BindBackHidden() const {
  for (const auto& [path, fd] : held_) {
    std::error_code ec;
    // A folder inside one bound back earlier in the list is found again here and needs no mount of
    // its own.
    if (fs::exists(path, ec)) continue;
    if (fd < 0 || !MakeWayDown(path)) return false;
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    if (::mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace cfxtest
