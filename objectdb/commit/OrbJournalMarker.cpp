// The journal marker "<dir>/<stem>.jnl.init" that versions before the sealed journal
// kept (COMMIT.md, "Files of older versions"): while it names a database, that
// database's file holds its last commit and a journal of the older kind beside it is
// not to be trusted. This version never makes one; it reads it to recover a journal
// an older version left, and takes its database's name out when it finds it.
//
// Databases of one stem in one directory ("config3.cfx", "config3.bak") share the
// marker, so it lists its owners: the file name (the path after its directory) of
// each database, each followed by a NUL byte (a file name never holds one). A
// database acts only on its own name; the name of another is left alone. An empty
// marker, made before markers named their owners, stands for every database of the
// stem.
//
// A name is taken out under an exclusive lock on the directory held only for the
// change (one that cannot be had within seconds fails with kOrbErrInUse), by writing
// the new list into a fresh file and renaming it over the marker: a crash leaves the
// old list or the new one, never a torn one. The directory is synced before the
// change is relied on. The marker is never followed through a link: a link, or
// anything but a plain file, in its place is refused.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/file/OrbPlatformFile.h"
#include "objectdb/schema/OrbError.h"

namespace {

// Far more than the names of every database one stem can have in a directory.
constexpr uint64_t kMaxMarkerSize = 64 * 1024;
// How long a marker change waits for another's to end: far longer than one takes.
constexpr int kLockPatienceMs = 10000;
constexpr int kLockPollMs = 2;

std::string PathOf(const COrbContainerStream* stream) {
  COrbString path;
  stream->getPathName(path);
  return path.c_str();
}

size_t NameOffset(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string DirectoryOf(const std::string& path) {
  const size_t offset = NameOffset(path);
  return offset == 0 ? std::string(".") : path.substr(0, offset);
}

void CloseQuietly(OrbFileHandle handle) {
  if (handle != kOrbNoFile) OrbFileClose(handle);
}

// The list a marker holds.
struct MarkerList {
  bool exists = false;
  bool everyDatabase = false;  // an empty marker
  std::vector<std::string> names;

  bool covers(const std::string& name) const {
    return everyDatabase || std::find(names.begin(), names.end(), name) != names.end();
  }
};

MarkerList ReadMarker(const std::string& path) {
  MarkerList list;
  OrbFileHandle handle;
  if (const int32_t error = OrbFileOpen(path.c_str(), OrbFileAccess::kRead, kOrbOpenNoFollow | kOrbOpenNoBlock, handle);
      error != 0) {
    if (OrbFileMissing(error)) return list;
    OrbFailure(error, "File open failed!");
  }
  bool regular = false;
  uint64_t size = 0;
  int32_t error = OrbFileIsRegular(handle, regular);
  if (error == 0 && regular) error = OrbFileLength(handle, size);
  if (error != 0) {
    CloseQuietly(handle);
    OrbFailure(error, "File open failed!");
  }
  if (!regular || size > kMaxMarkerSize) {
    CloseQuietly(handle);
    OrbFailure(kOrbErrJournal, "File open failed!");
  }
  std::string bytes(size_t(size), '\0');
  uint32_t got = 0;
  error = OrbFileRead(handle, bytes.data(), uint32_t(bytes.size()), 0, got);
  CloseQuietly(handle);
  if (error != 0) OrbFailure(error, "File read failed!");
  bytes.resize(got);
  list.exists = true;
  list.everyDatabase = bytes.empty();
  // Only names that end in their NUL count.
  for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    list.names.push_back(bytes.substr(start, end - start));
  return list;
}

// Holds the directory open and exclusively locked: marker changes of every process
// are made one at a time.
class DirectoryLock {
 public:
  // The message is the one of the change that needs the lock.
  DirectoryLock(const std::string& directory, const char* message) {
    // Anyone who can read the directory can lock it: a lock held far longer than
    // a marker change takes fails the change instead of stalling it for ever.
    int waited = 0;
    for (;;) {
      bool busy = false;
      const int32_t error = OrbDirectoryLock(directory.c_str(), fHandle, busy);
      if (error == 0) return;
      if (!busy) OrbFailure(error, message);
      if (waited >= kLockPatienceMs) OrbFailure(kOrbErrInUse, message);
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
      waited += kLockPollMs;
    }
  }
  ~DirectoryLock() { CloseQuietly(fHandle); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  OrbFileHandle fHandle = kOrbNoFile;
};

// Puts the list in place of the marker: written and synced in a new file of its
// own, then renamed over the marker.
void ReplaceMarker(const std::string& path, const std::vector<std::string>& names) {
  std::string bytes;
  for (const std::string& name : names) bytes.append(name).push_back('\0');
  std::string temporary = path + ".XXXXXX";
  OrbFileHandle handle;
  if (const int32_t error = OrbFileCreateTemporary(temporary, handle); error != 0)
    OrbFailure(error, "File create failed!");
  int32_t error = OrbFileWrite(handle, bytes.data(), uint32_t(bytes.size()), 0);
  if (error == 0) error = OrbFileSync(handle);
  if (const int32_t closed = OrbFileClose(handle); closed != 0 && error == 0) error = closed;
  if (error == 0) error = OrbFileReplace(temporary.c_str(), path.c_str());
  if (error != 0) {
    OrbFileDelete(temporary.c_str());
    OrbFailure(error, "File create failed!");
  }
}

}  // namespace

COrbString COrbDatabaseBase::getMarkerPath() const {
  const std::string path = fStream ? PathOf(fStream.get()) : std::string();
  const size_t offset = NameOffset(path);
  std::string name = path.substr(offset);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  const std::string marker = path.substr(0, offset) + name + ".jnl.init";
  if (marker.size() > size_t(COrbString::kMaxLength)) OrbFailure(ENAMETOOLONG, "File open failed!");
  return COrbString(marker.c_str());
}

std::string COrbDatabaseBase::markerEntry() const {
  const std::string path = fStream ? PathOf(fStream.get()) : std::string();
  return path.substr(NameOffset(path));
}

void COrbDatabaseBase::deleteMarker() {
  const std::string marker = getMarkerPath().c_str();
  const std::string own = markerEntry();
  DirectoryLock lock(DirectoryOf(marker), "File delete failed!");
  MarkerList list = ReadMarker(marker);
  if (!list.covers(own)) return;
  OrbFileIOCheck(OrbFileOp::kRemoveMarker, marker.c_str(), 0, 0, "File delete failed!");
  std::erase(list.names, own);
  if (list.everyDatabase || list.names.empty()) {
    if (const int32_t error = OrbFileDelete(marker.c_str()); error != 0 && !OrbFileMissing(error))
      OrbFailure(error, "File delete failed!");
  } else {
    ReplaceMarker(marker, list.names);
  }
  OrbSyncDirectoryOf(marker.c_str(), "File fsync failed!");
}

bool COrbDatabaseBase::markerNamesThisDatabase() const {
  return ReadMarker(getMarkerPath().c_str()).covers(markerEntry());
}
