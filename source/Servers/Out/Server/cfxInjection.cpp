/*
 * Lists the library files in the installation's injection folder that pass the owner and mode
 * checks, and starts one thread for each. On that thread run() loads the library, calls its entry,
 * unloads it and settles whether the file stays on disk. The checks are made on the calling thread
 * before a path reaches an injector; run() makes none of its own. Started injectors pass to the
 * caller's vector, whose destruction joins them.
 */
#include "source/Servers/Out/Server/cfxInjection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "support/Tracer.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/SharedLibrary.h"

namespace {

constexpr char kSigRun[] = "HRESULT CcfxRpcContextManager::RunInjectionTests()";

// Owned by the service's user or root and writable by nobody else.
bool Trusted(const struct stat& status) {
  return (status.st_uid == ::geteuid() || status.st_uid == 0) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The name must be longer than the suffix: "a.cfi" passes, a bare ".cfi" (4 characters, not more
// than 4) does not.
bool IsLibraryName(const std::string& name) {
  static constexpr char kSuffix[] = ".cfi";
  constexpr size_t kLength = sizeof kSuffix - 1;
  return name.size() > kLength && name.compare(name.size() - kLength, kLength, kSuffix) == 0;
}

void Skip(const std::string& what) {
  cfTraceIfFlagged(("cfxsvr: injection skipped, not trusted: " + what).c_str(), kCfTraceFailure);
}

}  // namespace

int32_t CcfxInProcessInjector::run() {
  if (path_.empty()) return 0;
  bool loaded = false;
  try {
    zk::qal::osdep::SharedLibrary library{zk::qal::String(path_.c_str())};
    if (library.isLoaded()) {
      using Entry = int32_t (*)(void*, int32_t, int32_t);
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a symbol is an address
      if (auto entry = reinterpret_cast<Entry>(library.getSymbol(zk::qal::String(L"cfxInjectMain"), 1)))
        entry(nullptr, 0, 0);
      loaded = library.unload() != 0;
    }
  } catch (...) {
    // Nothing thrown may leave the thread; `loaded` is still false here, so the removal below
    // follows.
    cfTraceIfFlagged(("cfxsvr: injection library failed: " + path_).c_str(), kCfTraceFailure);
  }
  // Reached when the library did not load, when something threw, or when unload() returned 0; a
  // nonzero return keeps the file.
  if (!loaded) {
    ::unlink(path_.c_str());
    const std::string::size_type dot = path_.rfind('.');
    ::unlink(((dot == std::string::npos ? path_ : path_.substr(0, dot)) + ".pdb").c_str());
  }
  return 0;
}

std::vector<std::string> cfxTrustedInjectionLibraries(const std::string& installation) {
  std::vector<std::string> found;
  const std::string folder = installation + "/Injection";
  // O_NOFOLLOW refuses a folder that is itself a link. The status check and the listing share this
  // descriptor, so both see the same folder.
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) {
    // An installation without the folder is ordinary and leaves no trace.
    if (errno != ENOENT) Skip(folder);
    return found;
  }
  struct stat status {};
  if (::fstat(directory, &status) != 0 || !Trusted(status)) {
    Skip(folder);
    ::close(directory);
    return found;
  }
  // On success the listing owns the descriptor and closedir() closes it; on failure it is still
  // ours to close.
  DIR* listing = ::fdopendir(directory);
  if (listing == nullptr) {
    ::close(directory);
    return found;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!IsLibraryName(name)) continue;
    // A link is examined itself, not its target, so S_ISREG turns it away.
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        !Trusted(status)) {
      Skip(folder + "/" + name);
      continue;
    }
    found.push_back(folder + "/" + name);
  }
  ::closedir(listing);
  // readdir() promises no order; sorting makes the start order repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

HRESULT cfxRunInjectionLibraries(const std::string& installation,
                                 std::vector<std::unique_ptr<CcfxInProcessInjector>>& injectors) {
  try {
    for (std::string& path : cfxTrustedInjectionLibraries(installation)) {
      // Those started so far run on and are joined as usual.
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigRun);
      auto injector = std::make_unique<CcfxInProcessInjector>(std::move(path));
      try {
        injector->start("CfxInProcInject");
      } catch (const std::bad_alloc&) {
        // Out of memory ends the whole run through the outer handler; any other failure costs only
        // this library.
        throw;
      } catch (...) {
        cfTraceIfFlagged("cfxsvr: an injection thread cannot start", kCfTraceFailure);
        continue;
      }
      injectors.push_back(std::move(injector));
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRun);
  }
  return S_OK;
}
