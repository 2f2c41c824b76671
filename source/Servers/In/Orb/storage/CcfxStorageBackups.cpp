#include "source/Servers/In/Orb/storage/CcfxStorageBackups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/storage/cfxDurableFiles.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/CfxStoreFiles.h"

namespace {

void SleepUntilNextSecond() {
  using namespace std::chrono;
  std::this_thread::sleep_until(floor<seconds>(system_clock::now()) + seconds(1) + milliseconds(1));
}

// The second by the clock the sleep above waits on: time() reads a coarser
// clock that can still show the old second just after the sleep ends.
std::time_t ThisSecond() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string ParentOf(const std::string& path) { return cfxParentDirectory(path); }

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

bool SyncDirectory(const std::string& directory) { return cfxSyncDirectory(directory) == 0; }

}  // namespace

int32_t CcfxStorageBackups::CopyDurably(const std::string& from, const std::string& to, bool overwrite) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::string temporary = to + ".XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    const int32_t error = errno;
    ::close(in);
    return error;
  }
  int32_t error = ::fchmod(out, kFileMode) == 0 ? 0 : errno;
  std::vector<char> buffer(1 << 16);
  uint64_t offset = 0;
  while (error == 0) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    error = cfxWriteAll(out, to, offset, buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  ::close(in);
  if (error == 0) error = cfxSyncFile(out, to);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0 && (overwrite ? ::rename(temporary.c_str(), to.c_str()) : ::link(temporary.c_str(), to.c_str())) != 0)
    error = errno;
  ::unlink(temporary.c_str());
  if (error != 0) return error;
  error = cfxSyncDirectory(ParentOf(to));
  // A new name that may not last is taken back; a replaced file cannot be.
  if (error != 0 && !overwrite) ::unlink(to.c_str());
  return error;
}

namespace {

bool FileSize(const std::string& path, uint64_t& size) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

// The names in `directory` that `keep` accepts, sorted; false when it cannot be read.
template <typename Keep>
bool ListNames(const std::string& directory, Keep keep, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && keep(name)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

bool IsDictionaryFile(const std::string& name) {
  return (EndsWith(name, ".so") || EndsWith(name, ".cfr")) && name[0] != '.';
}

bool IsCheckpointFolder(const std::string& name) { return EndsWith(name, ".cpt"); }

// Removes the entry and, for a directory, everything below it; never follows a link.
bool RemoveTree(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  std::vector<std::string> names;
  if (!ListNames(path, [](const std::string&) { return true; }, names)) return false;
  for (const std::string& name : names)
    if (!RemoveTree(path + "/" + name)) return false;
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Makes the directory when missing.
bool EnsureDirectory(const std::string& path) { return SUCCEEDED(cfxMakeStoreDirectory(zk::qal::String(path.c_str()))); }

// The local time of a "YYYYMMDD_HHMMSS.cpt" name; -1 when it does not parse.
std::time_t StampTime(const std::string& name) {
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(name.c_str(), "%04d%02d%02d_%02d%02d%02d.cpt", &year, &month, &day, &hour, &minute, &second) != 6)
    return -1;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

}  // namespace

CcfxStorageBackups::CcfxStorageBackups(std::string publicDirectory, Settings settings, Logger log)
    : publicDirectory(std::move(publicDirectory)), settings(settings), log(std::move(log)) {}

std::string CcfxStorageBackups::DictionaryDirectory() const {
  return publicDirectory.empty() ? std::string() : WithSlash(publicDirectory) + "cfx/DataDictionaries/";
}

std::string CcfxStorageBackups::LastFolder() const {
  return publicDirectory.empty() ? std::string() : DictionaryDirectory() + "Last/";
}

std::string CcfxStorageBackups::TimeStamp(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

HRESULT CcfxStorageBackups::CheckDiskSpace(const std::string& directory, uint64_t bytes, double margin) {
  struct statvfs info{};
  if (::statvfs(directory.c_str(), &info) != 0) return CFX_E_DISKFULL;
  const long double available = static_cast<long double>(info.f_bavail) * info.f_frsize;
  return available >= static_cast<long double>(bytes) * (1.0L + margin) ? S_OK : CFX_E_DISKFULL;
}

HRESULT CcfxStorageBackups::DeleteFilepath(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return S_OK;
  log(("CcfxOrbStorage::DeleteFilepath failed. File: " + path).c_str(), 4);
  return E_FAIL;
}

HRESULT CcfxStorageBackups::DeleteCheckpoint(const std::string& folder) {
  log("CcfxOrbStorage::DeleteCheckpoint - deleting a checkpoint directory", 0x20);
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!RemoveTree(path) || !SyncDirectory(ParentOf(path))) return E_FAIL;
  return S_OK;
}

HRESULT CcfxStorageBackups::DeleteOldestCheckpointsIfNecessary(const std::string& checkpointDirectory) {
  if (!settings.createCheckpoints) return S_OK;
  std::vector<std::string> folders;
  if (!ListNames(checkpointDirectory, IsCheckpointFolder, folders)) return S_OK;
  const int32_t keep = std::max<int32_t>(settings.numCheckpoints, 0);
  size_t oldest = 0;
  while (oldest < folders.size() && static_cast<int64_t>(folders.size() - oldest) >= keep) {
    const HRESULT hr = DeleteCheckpoint(WithSlash(checkpointDirectory) + folders[oldest]);
    if (FAILED(hr)) return hr;
    ++oldest;
  }
  return S_OK;
}

HRESULT CcfxStorageBackups::PerformBackup(const std::string& backup, const std::string& database) {
  log("CcfxOrbStorage::PerformBackup - Create a database backup", 0x20);
  uint64_t size = 0;
  if (!FileSize(database, size)) {
    log("CcfxOrbStorage::PerformBackup - Error getting file size", 1);
    return E_FAIL;
  }
  if (FAILED(CheckDiskSpace(ParentOf(backup), size, 0.0))) return CFX_E_DISKFULL;
  const std::string temporary = database + ".tmp";
  int32_t error = 0;
  if (Exists(backup)) {
    // The old backup stays whole under one of the two names throughout, and goes
    // back to its own name when the new one cannot be made.
    if (FAILED(DeleteFilepath(temporary))) return E_FAIL;
    error = cfxRenameDurably(backup, temporary);
    cfxTestHook("CcfxOrbStorage::PerformBackup_RenameFile");
    if (error == 0) {
      error = CopyDurably(database, backup, false);
      cfxTestHook("CcfxOrbStorage::PerformBackup_CpFile");
      // The rename replaces the backup before the old one in one step.
      if (error == 0) error = cfxRenameDurably(temporary, backup + ".prev");
      if (error != 0) cfxRenameDurably(temporary, backup);
    }
  } else {
    error = CopyDurably(database, backup, false);
  }
  if (error != 0) {
    log("CcfxOrbStorage::PerformBackup - Failed to create backup", 1);
    return cfxFileErrorResult(error);
  }
  return S_OK;
}

HRESULT CcfxStorageBackups::RestoreBackup(const std::string& backup, const std::string& database) {
  log("CcfxOrbStorage::RestoreBackup - Attempting to restore CFX database using a backup.", 1);
  if (!Exists(backup)) return E_FAIL;
  return CopyDurably(backup, database, true) == 0 ? S_OK : CFX_E_DATABASE;
}

int32_t CcfxStorageBackups::CopyDictionaries(const std::string& from, const std::string& to, bool overwrite) {
  std::vector<std::string> names;
  if (!ListNames(from, IsDictionaryFile, names)) return EIO;
  // Libraries first, then the registry files that name them.
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) { return EndsWith(name, ".so"); });
  for (const std::string& name : names)
    if (const int32_t error = CopyDurably(WithSlash(from) + name, WithSlash(to) + name, overwrite); error != 0)
      return error;
  return 0;
}

HRESULT CcfxStorageBackups::PerformCheckpoint(const std::string& checkpointDirectory, const std::string& database,
                                              std::string* made) {
  log("CcfxOrbStorage::PerformCheckpoint - Create a database checkpoint", 0x20);
  HRESULT hr = DeleteOldestCheckpointsIfNecessary(checkpointDirectory);
  if (FAILED(hr)) {
    log("CcfxOrbStorage::PerformCheckpoint - Error deleting the oldest checkpoint", 4);
    return hr;
  }
  const std::string dictionaries = DictionaryDirectory();
  const std::string last = LastFolder();
  if (dictionaries.empty() || !EnsureDirectory(dictionaries) || !EnsureDirectory(last)) return E_FAIL;

  std::vector<std::string> libraries;
  uint64_t total = 0;
  if (!ListNames(last, IsDictionaryFile, libraries) || !FileSize(database, total)) {
    log("CcfxOrbStorage::PerformCheckpoint - Error getting file size", 4);
    return E_FAIL;
  }
  for (const std::string& name : libraries) {
    uint64_t size = 0;
    if (!FileSize(last + name, size)) {
      log("CcfxOrbStorage::PerformCheckpoint - Error getting file size", 4);
      return E_FAIL;
    }
    total += size;
  }
  if (FAILED(CheckDiskSpace(checkpointDirectory, total, 0.0))) return CFX_E_DISKFULL;

  // A folder of a second is complete and never touched again. A checkpoint in
  // the same second as the last one (a quick restart after a schema change)
  // takes the next second's name rather than fail the open.
  std::string stamp = TimeStamp(ThisSecond());
  if (Exists(WithSlash(checkpointDirectory) + stamp + ".cpt")) {
    SleepUntilNextSecond();
    stamp = TimeStamp(ThisSecond());
  }
  log(("CcfxOrbStorage::PerformCheckpoint - Creating checkpoint folder \"" + stamp + ".cpt\"").c_str(), 0x20);
  const std::string base = WithSlash(checkpointDirectory) + stamp;
  const std::string marker = base + ".mrk";
  const std::string folder = base + ".cpt";
  if (Exists(folder)) return E_FAIL;
  int32_t error = cfxSeamError(OrbFileOp::kCreateMarker, marker, 0, 0);
  if (error == 0) {
    const int fd = cfxOpenStoreFile(marker, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return cfxFileErrorResult(errno);
    ::close(fd);
    error = cfxSyncDirectory(checkpointDirectory);
  }
  if (error != 0) {
    DeleteFilepath(marker);
    return cfxFileErrorResult(error);
  }
  cfxTestHook("CcfxOrbStorage::PerformCheckpoint_CreateMarker");

  error = ::mkdir(folder.c_str(), kDirectoryMode) == 0 ? 0 : errno;
  if (error == 0) {
    error = CopyDurably(database, folder + "/" + BaseName(database), false);
    cfxTestHook("CcfxOrbStorage::PerformCheckpoint_CopyDatabase");
  }
  if (error == 0) {
    error = CopyDictionaries(last, folder, false);
    cfxTestHook("CcfxOrbStorage::PerformCheckpoint_CopyLast");
  }
  if (error == 0) error = cfxSyncDirectory(folder);
  // The marker goes last: until it is gone for good the folder counts as half made.
  if (error == 0) error = cfxRemoveDurably(marker);
  if (error == 0) {
    if (made != nullptr) *made = folder;
    return S_OK;
  }
  log("CcfxOrbStorage::PerformCheckpoint - Failed to create checkpoint", 4);
  if (SUCCEEDED(DeleteCheckpoint(folder))) DeleteFilepath(marker);
  return cfxFileErrorResult(error);
}

HRESULT CcfxStorageBackups::RestoreCheckpoint(const std::string& folder, const std::string& database) {
  log("CcfxOrbStorage::RestoreCheckpoint - Attempting to restore CFX database using a checkpoint.", 1);
  // Everything the restore needs is checked before the first byte moves: a restore
  // that stopped after replacing the database would pair it with the wrong libraries.
  std::vector<std::string> databases;
  if (!ListNames(folder, [](const std::string& name) { return EndsWith(name, ".cfx"); }, databases) ||
      databases.size() != 1)
    return E_FAIL;
  const std::string dictionaries = DictionaryDirectory();
  const std::string last = LastFolder();
  if (dictionaries.empty() || !EnsureDirectory(dictionaries) || !EnsureDirectory(last)) return E_FAIL;
  std::vector<std::string> stale, saved;
  if (!ListNames(last, IsDictionaryFile, stale) || !ListNames(folder, IsDictionaryFile, saved)) return E_FAIL;

  // Every byte is written before anything moves: the dictionaries into a folder
  // beside Last, the database into a temporary beside it. A write error then leaves
  // the old state whole. What follows is renames and removals only; should one of
  // them fail, the caller keeps its init marker and the next open repeats the restore.
  const std::string staging = dictionaries + "Last.restore";
  const auto fail = [&] {
    RemoveTree(staging);
    return CFX_E_DATABASE;
  };
  if (!RemoveTree(staging) || ::mkdir(staging.c_str(), kDirectoryMode) != 0 ||
      CopyDictionaries(folder, staging, false) != 0 || !SyncDirectory(staging))
    return fail();
  if (CopyDurably(WithSlash(folder) + databases[0], database, true) != 0) return fail();
  cfxTestHook("CcfxOrbStorage::RestoreCheckpoint_CopyDatabase");
  for (const std::string& name : stale)
    if (!std::binary_search(saved.begin(), saved.end(), name) && FAILED(DeleteFilepath(last + name))) return fail();
  if (!SyncDirectory(last)) return fail();
  cfxTestHook("CcfxOrbStorage::RestoreCheckpoint_DeleteLast");
  // Libraries first, then the registry files that name them.
  std::stable_partition(saved.begin(), saved.end(), [](const std::string& name) { return EndsWith(name, ".so"); });
  for (const std::string& name : saved)
    if (::rename((WithSlash(staging) + name).c_str(), (last + name).c_str()) != 0) return fail();
  if (!SyncDirectory(last) || !RemoveTree(staging) || !SyncDirectory(dictionaries)) return fail();
  cfxTestHook("CcfxOrbStorage::RestoreCheckpoint_CopyToLast");
  return S_OK;
}

CcfxStorageBackups::RestoreChoice CcfxStorageBackups::ChooseRestore(const std::string& backup,
                                                                   const std::string& checkpointDirectory) const {
  RestoreChoice choice;
  std::time_t backupTime = 0;
  struct stat backupInfo{};
  choice.backupExists = ::stat(backup.c_str(), &backupInfo) == 0;
  if (choice.backupExists) {
    const double seconds = static_cast<double>(backupInfo.st_mtim.tv_sec) + backupInfo.st_mtim.tv_nsec / 1e9;
    backupTime = static_cast<std::time_t>(std::nearbyint(seconds));
  }
  // The newest checkpoint whose name parses and that holds one database: a folder
  // a restore could not use never hides a usable copy.
  std::time_t checkpointTime = backupTime;
  std::string candidate;
  std::vector<std::string> folders, databases;
  ListNames(checkpointDirectory, IsCheckpointFolder, folders);
  for (auto folder = folders.rbegin(); folder != folders.rend() && candidate.empty(); ++folder) {
    const std::time_t parsed = StampTime(*folder);
    const std::string path = WithSlash(checkpointDirectory) + *folder;
    if (parsed == -1 || !ListNames(path, [](const std::string& name) { return EndsWith(name, ".cfx"); }, databases) ||
        databases.size() != 1)
      continue;
    checkpointTime = parsed;
    candidate = path;
  }
  bool checkpoint = !candidate.empty() && backupTime - checkpointTime < 0;
  // A stamp holds whole seconds and the backup's time is rounded to one, so within
  // a second of each other they cannot tell which copy is the newer, and the older
  // one would lose what was committed between them. The moments the two copies were
  // written decide then (the backup when they are equal).
  struct stat copyInfo{};
  if (!candidate.empty() && choice.backupExists && std::abs(backupTime - checkpointTime) <= 1 &&
      ::stat((WithSlash(candidate) + databases[0]).c_str(), &copyInfo) == 0) {
    const timespec& b = backupInfo.st_mtim;
    const timespec& c = copyInfo.st_mtim;
    checkpoint = c.tv_sec != b.tv_sec ? c.tv_sec > b.tv_sec : c.tv_nsec > b.tv_nsec;
  }
  if (checkpoint) choice.checkpoint = candidate;
  return choice;
}

HRESULT CcfxStorageBackups::RestoreCheckpointOrBackup(const std::string& database, const std::string& backup,
                                                      const std::string& checkpointDirectory,
                                                      bool* usedCheckpoint) {
  const RestoreChoice choice = ChooseRestore(backup, checkpointDirectory);
  if (usedCheckpoint != nullptr) *usedCheckpoint = !choice.checkpoint.empty();
  return choice.checkpoint.empty() ? RestoreBackup(backup, database) : RestoreCheckpoint(choice.checkpoint, database);
}

HRESULT CcfxStorageBackups::DeleteInterruptedCheckpoints(const std::string& checkpointDirectory) {
  std::vector<std::string> markers;
  if (!ListNames(checkpointDirectory, [](const std::string& name) { return EndsWith(name, ".mrk"); }, markers))
    return S_OK;
  for (const std::string& name : markers) {
    const std::string marker = WithSlash(checkpointDirectory) + name;
    HRESULT hr = DeleteCheckpoint(marker.substr(0, marker.find_last_of('.')) + ".cpt");
    if (SUCCEEDED(hr)) hr = DeleteFilepath(marker);
    if (FAILED(hr)) return hr;
  }
  return SyncDirectory(checkpointDirectory) ? S_OK : E_FAIL;
}

HRESULT CcfxStorageBackups::RevertInterruptedBackup(const std::string& backup, const std::string& temporaryBackup) {
  if (!Exists(temporaryBackup)) return S_OK;
  log("CcfxOrbStorage::Open2 - CFX backup interrupted - config3.cfx.tmp file found. The config3.cfx.bak may not be "
      "complete and will be reverted.",
      4);
  if (cfxRenameDurably(temporaryBackup, backup) == 0) return S_OK;
  log("CcfxOrbStorage::Open2 - OSException - trying to check existence of or renaming temp backup file.", 1);
  return E_FAIL;
}
