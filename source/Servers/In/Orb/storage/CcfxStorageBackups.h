#pragma once
// CcfxStorageBackups: the copies that keep the default configuration database
// recoverable. A backup is one copy beside the database ("<db>.bak", the one before
// it "<db>.bak.prev"); a checkpoint is a dated folder "<stamp>.cpt" in the checkpoint
// directory holding the database and the dictionary libraries ("*.so") and registry
// files ("*.cfr") of the Last folder, so that a schema change can be undone whole.
//
// Invariants, kept across a crash at any instruction:
// - the database file is only ever replaced whole, by renaming a complete, synced
//   copy over it;
// - at every moment "<db>.bak" or "<db>.tmp" holds a complete earlier backup;
// - a checkpoint folder without its marker "<stamp>.mrk" beside it is complete:
//   the marker is durable before the folder is made and is removed only after
//   every copy in the folder is synced;
// - a call removes only folders it made itself (and, on request, the oldest ones
//   beyond the retention count).
// Every copy is written to an exclusively created temporary in the target's
// directory, synced, then linked or renamed into place, and the directory synced.
// Each of those writes and syncs passes the engine's file-I/O seam first
// (cfxDurableFiles.h), and a backup or checkpoint that fails at any of them leaves
// the earlier copies as they were.
//
// Paths are narrow, absolute. Files get mode 0644, directories 0755.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "support/HResult.h"

class CcfxStorageBackups {
 public:
  struct Settings {
    bool createCheckpoints = true;
    int32_t numCheckpoints = 100;
  };
  // `log` receives each trace line with its category bits.
  using Logger = std::function<void(const char* text, uint32_t categories)>;

  // `publicDirectory` is the public application-data directory (may lack the
  // trailing '/').
  CcfxStorageBackups(std::string publicDirectory, Settings settings, Logger log);

  // "<public>/cfx/DataDictionaries/" and its "Last/" folder.
  std::string DictionaryDirectory() const;
  std::string LastFolder() const;

  // Copies the database to the backup; an earlier backup moves to "<bak>.prev".
  // S_OK; CFX_E_DISKFULL (no room, or a write or sync refused for lack of it) or
  // E_FAIL, with the backups as they were.
  HRESULT PerformBackup(const std::string& backup, const std::string& database);
  // Replaces the database by the backup. S_OK; E_FAIL when there is no backup
  // (nothing changes); CFX_E_DATABASE when the copy failed (the old database stays,
  // unless only the final directory sync failed).
  HRESULT RestoreBackup(const std::string& backup, const std::string& database);
  // Drops the oldest checkpoints beyond the retention count, then makes a new one
  // (its folder in `made` when given). S_OK; CFX_E_DISKFULL or E_FAIL, with no part
  // of the new one left.
  HRESULT PerformCheckpoint(const std::string& checkpointDirectory, const std::string& database,
                            std::string* made = nullptr);
  // Replaces the database and the Last folder's libraries and registry files by the
  // checkpoint's. S_OK; E_FAIL when the folder does not hold exactly one "*.cfx" or
  // the Last folder cannot be made or read (nothing changes); CFX_E_DATABASE when a
  // copy failed. Every copy is written into "Last.restore" beside the Last folder
  // (or beside the database) before anything moves, so a write error changes
  // nothing; only a failing rename or directory sync afterwards can leave a part
  // restored, which repeating the restore completes.
  HRESULT RestoreCheckpoint(const std::string& folder, const std::string& database);
  // The copy a restore takes: the newer of the backup and the newest checkpoint
  // that holds exactly one database (the backup when they are as old; within a
  // second of each other, the one written last). `checkpoint` empty: the backup,
  // which may not exist.
  struct RestoreChoice {
    std::string checkpoint;
    bool backupExists = false;
    bool Any() const { return backupExists || !checkpoint.empty(); }
  };
  RestoreChoice ChooseRestore(const std::string& backup, const std::string& checkpointDirectory) const;
  // Restores the copy ChooseRestore names. `usedCheckpoint` tells which was tried;
  // the result is that restore's.
  HRESULT RestoreCheckpointOrBackup(const std::string& database, const std::string& backup,
                                    const std::string& checkpointDirectory, bool* usedCheckpoint);
  // Deletes the oldest "*.cpt" folders until one fewer than the retention count is
  // left (all of them for a count of 0). S_OK or the first failure.
  HRESULT DeleteOldestCheckpointsIfNecessary(const std::string& checkpointDirectory);
  // Removes the folder with every entry in it. S_OK (also when it does not exist)
  // or E_FAIL.
  HRESULT DeleteCheckpoint(const std::string& folder);
  // Removes the file. S_OK (also when it does not exist) or E_FAIL.
  HRESULT DeleteFilepath(const std::string& path);
  // Whether the file system holding `directory` has `bytes` (plus the margin, a
  // fraction of them) free: S_OK, else CFX_E_DISKFULL.
  static HRESULT CheckDiskSpace(const std::string& directory, uint64_t bytes, double margin);

  // What an interrupted backup or checkpoint left, undone before anything else
  // touches the copies: each marker's folder and the marker itself go (in name
  // order; the first failure is returned), and a temporary backup is renamed
  // back over the backup.
  HRESULT DeleteInterruptedCheckpoints(const std::string& checkpointDirectory);
  HRESULT RevertInterruptedBackup(const std::string& backup, const std::string& temporaryBackup);

  // Copies `from` to `to` through an exclusively made temporary beside `to`, synced
  // before it is linked (or, with `overwrite`, renamed) into place: 0, or the errno
  // of the step that failed, with `to` as it was (an existing `to` without
  // `overwrite` is a failure).
  static int32_t CopyDurably(const std::string& from, const std::string& to, bool overwrite);

  // A local time (now unless given) as "YYYYMMDD_HHMMSS", a checkpoint's name.
  static std::string TimeStamp(std::time_t when = std::time(nullptr));

 private:
  // 0 or the errno of the first copy that failed.
  int32_t CopyDictionaries(const std::string& from, const std::string& to, bool overwrite);

  std::string publicDirectory;
  Settings settings;
  Logger log;
};
