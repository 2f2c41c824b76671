/*
 * Counts this process's entries per configuration file in one mutex-guarded map, so the platform's
 * gate is taken by the first entry and closed by the last. Enter adds to the count; the destructor
 * subtracts, and at zero without a keep it closes the handle and erases the hold.
 */
#include "source/Servers/In/Orb/config/cfxWriterGate.h"

#include <map>
#include <mutex>

#include "objectdb/file/OrbPlatformFile.h"
#include "source/Common/cfxErrors.h"
#include "support/Tracer.h"

namespace {

struct Hold {
  OrbFileHandle gate = kOrbNoFile;
  int entries = 0;
  bool kept = false;
};

// The process's holds by file; under HoldsLock().
std::mutex& HoldsLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, Hold>& Holds() {
  static auto* holds = new std::map<std::string, Hold>();  // outlives every static user
  return *holds;
}

}  // namespace

HRESULT CcfxWriterGate::Enter(const std::string& path) {
  // A repeated call on one object counts once, matching the single decrement in its destructor.
  if (entered_) return S_OK;
  const std::lock_guard<std::mutex> hold(HoldsLock());
  auto found = Holds().find(path);
  if (found == Holds().end()) {
    OrbFileHandle gate = kOrbNoFile;
    bool busy = false;
    if (OrbFileTakeWriterGate(path.c_str(), gate, busy) != 0) {
      cfTraceIfFlagged(busy ? "CcfxWriterGate: another process is opening or holds the configuration file"
                            : "CcfxWriterGate: the configuration file's writer gate cannot be taken",
                       kCfTraceFailure);
      return CFX_E_READONLYFILE;
    }
    found = Holds().emplace(path, Hold{gate, 0, false}).first;
  }
  ++found->second.entries;
  // A new entry takes over a kept hold: with the mark cleared, the gate goes when the last entry
  // leaves, unless one asks to keep it again.
  found->second.kept = false;
  path_ = path;
  entered_ = true;
  return S_OK;
}

CcfxWriterGate::~CcfxWriterGate() {
  if (!entered_) return;
  const std::lock_guard<std::mutex> hold(HoldsLock());
  const auto found = Holds().find(path_);
  if (found == Holds().end()) return;
  if (keep_) found->second.kept = true;
  // Of two entries, the first to leave brings the count to 1 and returns; a kept hold stays in the
  // map at 0 with its handle open.
  if (--found->second.entries > 0 || found->second.kept) return;
  if (found->second.gate != kOrbNoFile) OrbFileClose(found->second.gate);
  Holds().erase(found);
}
