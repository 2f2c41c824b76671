// Recovery of the default database when it is opened: an interrupted commit is
// rolled back, an interrupted initialisation restored from the newer of backup and
// checkpoint, half-made copies removed, and a fresh backup or checkpoint taken.
//
// A state no mechanism can repair (a journal the engine cannot roll back; journal and
// init marker together with nothing to restore) fails the open with CFX_E_DATABASE
// before any copy is made, so that the good backup is never rotated away by a copy of
// a damaged file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include "objectdb/schema/OrbMetaClass.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/storage/CcfxStorageBackups.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "support/CfxStoreFiles.h"
#include "zk/qal/osdep/Directories.h"

namespace {

constexpr char kSigApplyJournal[] = "HRESULT CcfxOrbStorage::ApplyJournalAtStartup(const cfxStartupOptions*)";
constexpr char kSigRestore[] =
    "HRESULT CcfxOrbStorage::RestoreCheckpointOrBackup(const cfxStartupOptions*, const zk::qal::String&, const "
    "zk::qal::String&, const zk::qal::String&)";

std::string Narrow(const zk::qal::String& text) { return zk::qal::ANSIString(text).c_str(); }

std::string PublicDirectory() {
  std::string directory = Narrow(zk::qal::osdep::GetPublicAppDataDirectory());
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return directory;
}

// The data directory ("<public>/cfx/Data/") when it exists; empty otherwise.
zk::qal::String ExistingDataDirectory() {
  const std::string publicDirectory = PublicDirectory();
  if (publicDirectory.empty()) return zk::qal::String();
  const std::string directory = publicDirectory + "cfx/Data/";
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return zk::qal::String();
  return zk::qal::String(directory.c_str());
}

// Removes the file and syncs its directory; true when it is gone for good.
bool RemoveDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Size of the file, -1 when it does not exist.
int64_t FileSize(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

CcfxStorageBackups CcfxOrbStorageBackupsFor(const CcfxOrbStorage& storage, uint32_t createCheckpoints,
                                            uint32_t numCheckpoints) {
  return CcfxStorageBackups(PublicDirectory(),
                            // A count past the signed range keeps every folder, never none.
                            {createCheckpoints != 0, static_cast<int32_t>(std::min<uint32_t>(numCheckpoints, INT32_MAX))},
                            [&storage](const char* text, uint32_t categories) { storage.LogMessage(text, categories); });
}

}  // namespace

HRESULT CcfxOrbStorage::CreateInitMarker(const zk::qal::String& path) {
  const int fd = cfxOpenStoreFile(Narrow(path), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return E_FAIL;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced ? S_OK : E_FAIL;
}

HRESULT CcfxOrbStorage::EnsureDirectory(zk::qal::String& path) {
  try {
    if (path.empty() || path.c_str()[path.size() - 1] != L'/') path += L"/";
    return cfxMakeStoreDirectory(path);
  } catch (...) {
    return E_FAIL;
  }
}

void CcfxOrbStorage::ReportFileOperationError(HRESULT hr, const char* what) const {
  const std::string message = std::string(hr == CFX_E_DISKFULL ? "ZK Configuration Manager: Insufficient disk space to perform a "
                                                               : "ZK Configuration Manager: Error while performing a ") +
                              what;
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  LogMessage(message.c_str(), 1);
}

HRESULT CcfxOrbStorage::PerformBackup(const zk::qal::String& backup, const zk::qal::String& databasePath) {
  return CcfxOrbStorageBackupsFor(*this, createCheckpoints, numCheckpoints)
      .PerformBackup(Narrow(backup), Narrow(databasePath));
}

HRESULT CcfxOrbStorage::PerformCheckpoint(const zk::qal::String& checkpointDirectory,
                                          const zk::qal::String& databasePath) {
  return CcfxOrbStorageBackupsFor(*this, createCheckpoints, numCheckpoints)
      .PerformCheckpoint(Narrow(checkpointDirectory), Narrow(databasePath));
}

HRESULT CcfxOrbStorage::ChooseBackupOrCheckpoint(const zk::qal::String& databasePath, const zk::qal::String& backup,
                                                 const zk::qal::String& checkpointDirectory) {
  const bool checkpoint = createCheckpoints != 0 && (classMap.HasUpgradedDictionaries() ||
                                                     classMap.HasDowngradedDictionaries() ||
                                                     classMap.HasAddedDictionaries());
  const HRESULT hr =
      checkpoint ? PerformCheckpoint(checkpointDirectory, databasePath) : PerformBackup(backup, databasePath);
  if (FAILED(hr)) ReportFileOperationError(hr, checkpoint ? "checkpoint" : "backup");
  return hr;
}

HRESULT CcfxOrbStorage::RestoreCheckpointOrBackup(const zk::qal::String& databasePath, const zk::qal::String& backup,
                                                  const zk::qal::String& checkpointDirectory) {
  bool usedCheckpoint = false;
  const HRESULT hr = CcfxOrbStorageBackupsFor(*this, createCheckpoints, numCheckpoints)
                         .RestoreCheckpointOrBackup(Narrow(databasePath), Narrow(backup),
                                                    Narrow(checkpointDirectory), &usedCheckpoint);
  if (SUCCEEDED(hr) && usedCheckpoint) {
    // The restored Last folder changes what the schema check finds.
    classMap.Clear();
    try {
      classMap.InitializeAndCheckForSchemaChanges(nullptr);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigRestore);
    }
  }
  return hr;
}

HRESULT CcfxOrbStorage::ApplyJournalAtStartup(const zk::qal::String& databasePath) {
  LogMessage("CcfxOrbStorage::ApplyJournalAtStartup - Attempting to recover/rollback a partial CFX transaction using "
             "a journal file.",
             4);
  HRESULT hr = S_OK;
  try {
    hr = classMap.LoadPreviousDictionaries(false);
    if (FAILED(hr)) return hr;
    COrbMetaClassBase::SortMetaClasses();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigApplyJournal);
  }
  uint32_t version = 0;
  ReadConfigFileVersion(databasePath, &version);
  const std::string path = Narrow(databasePath);
  int32_t opened = 0;
  try {
    if (path.size() >= static_cast<size_t>(COrbString::kMaxLength)) {
      opened = -1;
    } else {
      // Under another version the engine would convert the records after the roll-back.
      SetDefaultUserFormat(version);
      database.assign(new COrbDatabaseBase);
      database->setUserFormat(version);
      database->setJournalling(true);
      opened = database->open(COrbString(path.c_str()), kOrbPermReadWrite, false);
      if (opened == 0) CloseDatabase();
    }
  } catch (...) {
    LogMessage("CcfxOrbStorage::ApplyJournalAtStartup - failed to open storage, unknown exception", 1);
    opened = -1;
  }
  database.clear();
  if (opened != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "CcfxOrbStorage::ApplyJournalAtStartup - failed to open storage, error 0x%08lX",
                  static_cast<unsigned long>(static_cast<uint32_t>(opened)));
    LogMessage(text, 1);
  }

  CcfxOrbClassMap::ClassIdMap classes;
  classMap.GetClassesByID(classes);
  for (const auto& [id, data] : classes) UnregisterMetaClass(id);
  try {
    hr = classMap.UnloadLibraries();
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigApplyJournal);
  }
  idToGuid.clear();
  guidToId.clear();
  // A journal still holding a transaction means the file is not what any commit
  // left: nothing may copy it over the backups.
  if (opened != 0 || FileSize(Narrow(GetJournalFileName(databasePath))) > 0) return CFX_E_DATABASE;
  return hr;
}

HRESULT CcfxOrbStorage::RecoverDefaultDatabase(const cfxStartupOptions* options,
                                               const zk::qal::String& databasePath) {
  const std::string publicDirectory = PublicDirectory();
  if (publicDirectory.empty()) return E_FAIL;
  zk::qal::String dataDirectory(zk::qal::String(publicDirectory.c_str()) + zk::qal::String(L"cfx/Data"));
  if (FAILED(EnsureDirectory(dataDirectory))) return E_FAIL;
  zk::qal::String checkpointDirectory(dataDirectory + zk::qal::String(L"cfxCheckpoints"));
  if (FAILED(EnsureDirectory(checkpointDirectory))) return E_FAIL;

  const std::string database = Narrow(databasePath);
  const std::string journal = Narrow(GetJournalFileName(databasePath));
  const bool journalFound = FileSize(journal) > 0;
  if (journalFound) {
    LogMessage("CcfxOrbStorage::Open2 - CFX transaction interrupted - Non zero length CFX journal file found. The "
               "last CFX transaction may not have completed.",
               4);
    CcfxStorageBackups::CopyDurably(journal, journal + ".prev", true);
  }
  const bool markerFound = FileSize(Narrow(GetInitMarkerFileName(dataDirectory))) >= 0;
  if (markerFound)
    LogMessage("CcfxOrbStorage::Open2 - CFX initialization interrupted - An CFX init file found meaning the last CFX "
               "initialization may not have completed.",
               4);
  // Both: the journal was written inside the initialisation window (the engine
  // journals a format conversion whatever the setting), so it belongs to a file the
  // restore below replaces. Only when nothing can be restored is the state beyond
  // repair.
  if (journalFound && markerFound)
    LogMessage("CcfxOrbStorage::Open2 - Invalid CFX database state - both CFX.JNL and CFX.INIT files were found.", 1);
  if (journalFound && !markerFound) {
    const HRESULT hr = ApplyJournalAtStartup(databasePath);
    if (FAILED(hr)) return hr;
  }

  CcfxStorageBackups backups = CcfxOrbStorageBackupsFor(*this, createCheckpoints, numCheckpoints);
  HRESULT hr = backups.DeleteInterruptedCheckpoints(Narrow(checkpointDirectory));
  if (FAILED(hr)) return hr;
  const zk::qal::String backup = GetBackupFileName(databasePath);
  hr = backups.RevertInterruptedBackup(Narrow(backup), Narrow(GetTempFileName(databasePath)));
  if (FAILED(hr)) return hr;

  hr = markerFound ? RestoreCheckpointOrBackup(databasePath, backup, checkpointDirectory)
                   : ChooseBackupOrCheckpoint(databasePath, backup, checkpointDirectory);
  // A downgrade removes objects before it writes them back; the copy taken here is
  // what a failure is undone from. Without it (an earlier copy would be restored and
  // lose what was committed since) the open stops before anything changes, without
  // its init marker, so the next open tries again.
  if (!markerFound && FAILED(hr) && classMap.HasDowngradedDictionaries()) {
    LogMessage("CcfxOrbStorage::Open2 - no copy of the database could be made before the downgrade", 1);
    return hr;
  }
  if (journalFound && markerFound) {
    // The engine would roll the restored file back with another file's journal.
    if (FAILED(hr) || !RemoveDurably(journal)) return CFX_E_DATABASE;
  }
  // A copy that was found but could not be put back leaves a file from an
  // interrupted initialisation: the open stops and keeps the init marker, so that the
  // next one restores again, before any downgrade could rewrite that file. With
  // nothing to restore (E_FAIL) the open goes on with the file it found; a downgrade
  // then still takes its own copy first.
  if (markerFound && FAILED(hr) && hr != E_FAIL) {
    LogMessage("CcfxOrbStorage::Open2 - the database could not be restored; the next open tries again", 1);
    return hr;
  }
  if (SUCCEEDED(hr) && !markerFound) hr = LogSchemaChangesIfAny(options);
  if (FAILED(hr)) LogMessage("CcfxOrbStorage::Open2 - CFX attempted perform/restore backup/checkpoint and failed.", 4);
  return BeginInitialization(options);
}

HRESULT CcfxOrbStorage::BeginInitialization(const cfxStartupOptions*) {
  CcfxOrbLock lock;
  if (namedStorage) return S_OK;
  const zk::qal::String dataDirectory = ExistingDataDirectory();
  if (dataDirectory.empty()) return E_FAIL;
  CreateInitMarker(GetInitMarkerFileName(dataDirectory));
  journalingActive = 0;
  return S_OK;
}

HRESULT CcfxOrbStorage::EndInitialization(const cfxStartupOptions*) {
  CcfxOrbLock lock;
  if (namedStorage) return S_OK;
  const zk::qal::String dataDirectory = ExistingDataDirectory();
  if (dataDirectory.empty()) return E_FAIL;
  journalingActive = journalingOption;
  try {
    if (database) database->setJournalling(journalingOption != 0);
  } catch (...) {
    return E_FAIL;
  }
  // The journal takes over protecting the file only once the marker is gone.
  ::unlink(Narrow(GetInitMarkerFileName(dataDirectory)).c_str());
  return S_OK;
}
