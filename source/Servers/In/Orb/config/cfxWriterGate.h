#pragma once
// CcfxWriterGate: the gate in front of the configuration file's writer lock.
// An open of the configuration takes it before its first look at the file and
// holds it until its open of the database holds the writer's lock (or gave up),
// so no open of another process slips in between the look ("is another writer
// there?") and the lock and touches the file (a backup, a checkpoint, a new
// file). The writer's lock alone cannot close that gap: it names the file's
// inode, which a new file has only once it is made.
//
// Kept true:
// - One hold per file and process: every entry of this process passes, and the
//   last one to leave lets the gate go, unless it was kept.
// - A kept hold stays with the process until the next entry of it leaves: the
//   service's first request is answered CFX_E_RETRY and its load thread opens
//   the file next, so an open elsewhere meets the gate from the service's start.
// - An entry that meets another process's hold (or cannot take the gate) is
//   refused at once with CFX_E_READONLYFILE; it has touched nothing.
#include <string>

#include "support/HResult.h"

class CcfxWriterGate {
 public:
  CcfxWriterGate() = default;
  ~CcfxWriterGate();
  CcfxWriterGate(const CcfxWriterGate&) = delete;
  CcfxWriterGate& operator=(const CcfxWriterGate&) = delete;

  // S_OK once this process holds the gate of the file at path; CFX_E_READONLYFILE otherwise.
  HRESULT Enter(const std::string& path);
  // This entry's hold outlives it (see above).
  void Keep() noexcept { keep_ = true; }

 private:
  std::string path_;
  bool entered_ = false;
  bool keep_ = false;
};
