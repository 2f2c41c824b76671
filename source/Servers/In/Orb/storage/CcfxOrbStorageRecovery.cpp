// Recovery of the default database when it is opened: half-made copies removed, an
// interrupted commit rolled back, an interrupted initialisation restored from the
// newer of backup and checkpoint, a fresh backup or checkpoint taken, and the
// initialisation window opened over it. The order and every decision are the rows
// of cfxOpenRules.h; this file runs their steps.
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
#include "source/Servers/In/Orb/storage/cfxDurableFiles.h"
#include "source/Servers/In/Orb/storage/cfxOpenRules.h"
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
  const std::string marker = Narrow(path);
  int32_t error = cfxSeamError(OrbFileOp::kCreateMarker, marker, 0, 0);
  if (error == 0) {
    const int fd = cfxOpenStoreFile(marker, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return cfxFileErrorResult(errno);
    error = cfxSyncFile(fd, marker);
    ::close(fd);
  }
  // The window is open only once the marker's name is durable as well.
  if (error == 0) error = cfxSyncDirectory(cfxParentDirectory(marker));
  return cfxFileErrorResult(error);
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
                                          const zk::qal::String& databasePath, std::string* made) {
  return CcfxOrbStorageBackupsFor(*this, createCheckpoints, numCheckpoints)
      .PerformCheckpoint(Narrow(checkpointDirectory), Narrow(databasePath), made);
}

HRESULT CcfxOrbStorage::ChooseBackupOrCheckpoint(const zk::qal::String& databasePath, const zk::qal::String& backup,
                                                 const zk::qal::String& checkpointDirectory,
                                                 std::string* checkpointMade) {
  const bool checkpoint = createCheckpoints != 0 && (classMap.HasUpgradedDictionaries() ||
                                                     classMap.HasDowngradedDictionaries() ||
                                                     classMap.HasAddedDictionaries());
  const HRESULT hr =
      checkpoint ? PerformCheckpoint(checkpointDirectory, databasePath, checkpointMade)
                 : PerformBackup(backup, databasePath);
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

namespace {

// The state the files an earlier run left put the open in.
OpenState FirstOpenState(bool journal, bool marker, bool copyToRestore) {
  if (journal) return marker ? OpenState::kJournalAndMarker : OpenState::kCommitInterrupted;
  if (marker) return copyToRestore ? OpenState::kInitInterrupted : OpenState::kNothingToRestore;
  return OpenState::kClean;
}

}  // namespace

HRESULT CcfxOrbStorage::RecoverDefaultDatabase(const cfxStartupOptions* options,
                                               const zk::qal::String& databasePath) {
  const std::string publicDirectory = PublicDirectory();
  if (publicDirectory.empty()) return E_FAIL;
  zk::qal::String dataDirectory(zk::qal::String(publicDirectory.c_str()) + zk::qal::String(L"cfx/Data"));
  if (FAILED(EnsureDirectory(dataDirectory))) return E_FAIL;
  zk::qal::String checkpointDirectory(dataDirectory + zk::qal::String(L"cfxCheckpoints"));
  if (FAILED(EnsureDirectory(checkpointDirectory))) return E_FAIL;

  const std::string journal = Narrow(GetJournalFileName(databasePath));
  const std::string marker = Narrow(GetInitMarkerFileName(dataDirectory));
  const zk::qal::String backup = GetBackupFileName(databasePath);
  CcfxStorageBackups backups = CcfxOrbStorageBackupsFor(*this, createCheckpoints, numCheckpoints);

  // In every state: what an interrupted checkpoint or backup left is undone before
  // anything looks at the copies.
  HRESULT hr = backups.DeleteInterruptedCheckpoints(Narrow(checkpointDirectory));
  if (FAILED(hr)) return hr;
  hr = backups.RevertInterruptedBackup(Narrow(backup), Narrow(GetTempFileName(databasePath)));
  if (FAILED(hr)) return hr;

  const bool journalFound = FileSize(journal) > 0;
  if (journalFound)
    LogMessage("CcfxOrbStorage::Open2 - CFX transaction interrupted - Non zero length CFX journal file found. The "
               "last CFX transaction may not have completed.",
               4);
  const bool markerFound = FileSize(marker) >= 0;
  if (markerFound)
    LogMessage("CcfxOrbStorage::Open2 - CFX initialization interrupted - An CFX init file found meaning the last CFX "
               "initialization may not have completed.",
               4);
  if (journalFound && markerFound)
    LogMessage("CcfxOrbStorage::Open2 - Invalid CFX database state - both CFX.JNL and CFX.INIT files were found.", 1);
  const bool copyToRestore = backups.ChooseRestore(Narrow(backup), Narrow(checkpointDirectory)).Any();

  HRESULT failure = S_OK;
  std::string checkpointMade;
  OpenState state = FirstOpenState(journalFound, markerFound, copyToRestore);
  while (const OpenRule* rule = cfxFindOpenRule(state, classMap.HasSchemaChanges())) {
    switch (rule->step) {
      case OpenStep::kRollBack:
        // Kept for a look whatever becomes of the roll-back.
        CcfxStorageBackups::CopyDurably(journal, journal + ".prev", true);
        hr = ApplyJournalAtStartup(databasePath);
        break;
      case OpenStep::kSetJournalAside:
        // A rename needs no room; the journal leaves only when the next open can
        // restore the copy the window was opened over.
        hr = cfxFileErrorResult(copyToRestore ? cfxRenameDurably(journal, journal + ".prev")
                                              : CcfxStorageBackups::CopyDurably(journal, journal + ".prev", true));
        break;
      case OpenStep::kRestore:
        hr = RestoreCheckpointOrBackup(databasePath, backup, checkpointDirectory);
        if (FAILED(hr))
          LogMessage("CcfxOrbStorage::Open2 - the database could not be restored; the next open tries again", 1);
        break;
      case OpenStep::kCopy:
        hr = ChooseBackupOrCheckpoint(databasePath, backup, checkpointDirectory, &checkpointMade);
        if (SUCCEEDED(hr) && FAILED(LogSchemaChangesIfAny(options)))
          LogMessage("CcfxOrbStorage::Open2 - the schema changes could not be logged", 4);
        break;
      case OpenStep::kOpenWindow:
        hr = BeginInitialization(options);
        break;
      case OpenStep::kCloseWindow:
        // The marker of an earlier window would restore a copy this open has not
        // made; its removal is tried, and the open goes on journaled either way.
        cfxRemoveDurably(marker);
        journalingActive = journalingOption;
        hr = S_OK;
        break;
      case OpenStep::kFail:
        // Every file as it was: a checkpoint this open made goes again, so that the
        // next open (perhaps of the same second) can make its own.
        if (!checkpointMade.empty()) backups.DeleteCheckpoint(checkpointMade);
        hr = failure;
        break;
    }
    if (FAILED(hr)) {
      if (rule->step == OpenStep::kCopy || rule->step == OpenStep::kRestore)
        LogMessage("CcfxOrbStorage::Open2 - CFX attempted perform/restore backup/checkpoint and failed.", 4);
      failure = hr;
    }
    state = SUCCEEDED(hr) ? rule->done : rule->otherwise;
    if (state == OpenState::kFailed) return rule->failWith != S_OK ? rule->failWith : failure;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::BeginInitialization(const cfxStartupOptions*) {
  CcfxOrbLock lock;
  if (namedStorage) return S_OK;
  const zk::qal::String dataDirectory = ExistingDataDirectory();
  if (dataDirectory.empty()) return E_FAIL;
  const zk::qal::String marker = GetInitMarkerFileName(dataDirectory);
  // Journaling goes off only over a marker that lasts; a half-made one goes.
  const HRESULT hr = CreateInitMarker(marker);
  if (FAILED(hr)) {
    cfxRemoveDurably(Narrow(marker));
    return hr;
  }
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
  // The journal takes over protecting the file only once the marker is gone; a
  // marker that could come back would restore a copy older than later commits.
  const std::string marker = Narrow(GetInitMarkerFileName(dataDirectory));
  if (const int32_t error = cfxSeamError(OrbFileOp::kRemoveMarker, marker, 0, 0); error != 0)
    return cfxFileErrorResult(error);
  return cfxFileErrorResult(cfxRemoveDurably(marker));
}
