/*
 * Builds the operator's report on a storage that could not be opened or loaded, and delivers it as
 * a trace and as a line on standard error. The sentence is put together from three pieces: which
 * storage and path, the reason, and an ending chosen by `atStart`. A load that failed with
 * CFX_E_READONLYFILE goes to cfxReportStorageHeld, which looks for the holding process through the
 * lock file; other codes get their reason from Words. Nothing is kept between calls.
 */
#include "source/Servers/Out/Server/cfxStartFailure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Server/cfxHolder.h"
#include "support/Tracer.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Path.h"

void cfxReportStartFailure(const std::string& text) { cfxReportToOperator(text); }

void cfxReportToOperator(const std::string& text) {
  cfTraceIfFlagged(("cfxsvr: " + text).c_str(), kCfTraceFailure);
  // One write, so that lines of other threads do not cut into it.
  const std::string line = "cfxsvr: " + text + "\n";
  // write may take only part of the line, so each round goes on from `written`: if 40 of 60 bytes
  // were taken, the next call offers the last 20.
  for (size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // A signal came before a byte was written; the same rest is offered again.
    if (n < 0 && errno == EINTR) continue;
    // On another error, or when no byte is taken, the rest is dropped, since trying on could loop
    // forever; the text has already been handed to the tracer.
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

namespace {

// "the default storage <data>/config3.cfx", or "the offline storage <data>/<name>.cfx".
std::pair<std::string, std::string> Storage(const std::string& offlineName) {
  zk::qal::String directory = zk::qal::osdep::GetPublicAppDataDirectory();
  zk::qal::osdep::path::AddTrailingSeparator(directory);
  const std::string data = std::string(zk::qal::ANSIString(directory).c_str()) + "cfx/Data/";
  if (offlineName.empty()) return {"the default storage", data + "config3.cfx"};
  return {"the offline storage", data + offlineName + ".cfx"};
}

// What a person can do about a code the load ends with.
const char* Words(HRESULT failure) {
  // CFX_E_READONLYFILE has no case because cfxReportLoadFailed turns it away before it asks for
  // words.
  switch (failure) {
    case CFX_E_SERVERBUSY:
      return "another opener kept it, or the system's descriptors or semaphore sets stayed used up";
    case CFX_E_DATABASE:
      return "its file is damaged or cannot be read";
    case CFX_E_DISKFULL:
      return "the disk is full";
    case CFX_E_INCOMPATIBLESCHEMA:
      return "its file does not fit the installed data dictionaries";
    case E_OUTOFMEMORY:
      return "memory ran out";
    case E_INVALIDARG:
      return "the configuration file the registry names is not an absolute path";
    default:
      return "its open failed";
  }
}

// How the report ends: a load the start began keeps the service from starting;
// one a client began ends a service that served.
const char* Outcome(bool atStart) { return atStart ? "; this service does not start" : "; the service ends"; }

}  // namespace

std::string cfxStorageHolder(const std::string& offlineName) {
  struct stat lock {};
  const std::string path = Storage(offlineName).second + ".lock";
  // The holder is looked up by the lock file's device and inode, not its name. If stat fails, for
  // instance because there is no lock file, the answer is empty and cfxReportStorageHeld falls
  // back to general words.
  return ::stat(path.c_str(), &lock) == 0 ? cfxFileLockHolder(lock.st_dev, lock.st_ino) : std::string();
}

void cfxReportStorageHeld(const std::string& offlineName, bool atStart) {
  const auto [what, path] = Storage(offlineName);
  const std::string holder = cfxStorageHolder(offlineName);
  cfxReportStartFailure(what + " " + path + " is open for writing in another process (" +
                        (holder.empty() ? std::string("another service of this store, or a program that opened it "
                                                      "in-process")
                                        : holder) +
                        ")" + Outcome(atStart));
}

void cfxReportLoadFailed(const std::string& offlineName, HRESULT failure, bool atStart) {
  if (failure == CFX_E_READONLYFILE) {
    cfxReportStorageHeld(offlineName, atStart);
    return;
  }
  const auto [what, path] = Storage(offlineName);
  char code[16];
  // The cast prints the bits of a negative code: -1 gives "0xFFFFFFFF". That is 10 characters and
  // a terminator, within the 16 of `code`.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failure));
  cfxReportStartFailure(what + " " + path + " cannot be loaded: " + Words(failure) + " (" + code + ")" +
                        Outcome(atStart));
}
