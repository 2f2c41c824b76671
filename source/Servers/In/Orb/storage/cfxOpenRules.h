#pragma once
// What the open of the default storage does with the files an earlier run left and
// with the copy it takes, as one table: one row per state, read top to bottom the
// way the open walks it. Before the table, in every state, the open undoes what an
// interrupted checkpoint or backup left (a "*.mrk" marker's folder goes, a ".tmp"
// goes back to ".bak"); then the journal, the init marker and the copies pick the
// first state, the open runs the step of that state's row, and the step's outcome
// picks the next state, until an end. OPEN.md beside this file holds the same table
// with what each file means and what each step may leave behind on a crash or a full
// disk.
//
// The rule every row keeps: an initialisation window (the init marker, journaling
// off) opens only over a fresh copy of the file as it stands, so that restoring
// that copy never loses a committed change. An open that must change the file
// (a dictionary added, removed, upgraded or downgraded) never runs without the
// window; one that changes nothing goes on without it, journaled.
#include <cstdint>

#include "source/Common/cfxErrors.h"
#include "support/HResult.h"

enum class OpenState : uint8_t {
  kClean,              // the database (and its copies) only
  kCommitInterrupted,  // a non-empty journal
  kInitInterrupted,    // the init marker, and a usable copy to restore
  kNothingToRestore,   // the init marker, and no usable backup or checkpoint
  kJournalAndMarker,   // both: the journal was written inside a window
  kCopied,             // a fresh copy of the file as it stands
  kNoWindow,           // no copy, or no marker over it
  // Ends
  kWindowOpen,         // go on inside the window
  kJournaled,          // go on without a window, journaled
  kFailed,             // the open fails
};

enum class OpenStep : uint8_t {
  kRollBack,         // the journal is kept as ".jnl.prev" and rolled back
  kSetJournalAside,  // the journal is kept as ".jnl.prev" and leaves ".jnl", so
                     // the next open finds only the marker; with nothing to
                     // restore it stays (no open can repair the file)
  kRestore,          // the newer of backup and checkpoint replaces the file
  kCopy,             // a backup, or a checkpoint when a dictionary changes
  kOpenWindow,       // the init marker, made durable; journaling off
  kCloseWindow,      // a marker from before goes; journaling stays on
  kFail,             // nothing more; a checkpoint the open made goes again
};

// Which opens a row is for: one that changes a dictionary or one that does not.
enum class OpenSchema : uint8_t { kAny, kUnchanged, kChanging };

struct OpenRule {
  OpenState state;
  OpenSchema schema;
  OpenStep step;
  OpenState done;       // when the step succeeded
  OpenState otherwise;  // when it failed
  // The open's result when it ends in kFailed from this row: S_OK means the failed
  // step's own.
  HRESULT failWith;
};

// clang-format off
inline constexpr OpenRule kOpenRules[] = {
  // state                        schema                 step                         done                       otherwise                failWith
  {OpenState::kCommitInterrupted, OpenSchema::kAny,       OpenStep::kRollBack,         OpenState::kClean,         OpenState::kFailed,      S_OK},
  {OpenState::kJournalAndMarker,  OpenSchema::kAny,       OpenStep::kSetJournalAside,  OpenState::kFailed,        OpenState::kFailed,      CFX_E_DATABASE},
  {OpenState::kInitInterrupted,   OpenSchema::kAny,       OpenStep::kRestore,          OpenState::kCopied,        OpenState::kFailed,      S_OK},
  {OpenState::kNothingToRestore,  OpenSchema::kAny,       OpenStep::kCopy,             OpenState::kCopied,        OpenState::kNoWindow,    S_OK},
  {OpenState::kClean,             OpenSchema::kAny,       OpenStep::kCopy,             OpenState::kCopied,        OpenState::kNoWindow,    S_OK},
  {OpenState::kCopied,            OpenSchema::kAny,       OpenStep::kOpenWindow,       OpenState::kWindowOpen,    OpenState::kNoWindow,    S_OK},
  {OpenState::kNoWindow,          OpenSchema::kUnchanged, OpenStep::kCloseWindow,      OpenState::kJournaled,     OpenState::kJournaled,   S_OK},
  {OpenState::kNoWindow,          OpenSchema::kChanging,  OpenStep::kFail,             OpenState::kFailed,        OpenState::kFailed,      S_OK},
};
// clang-format on

// The row for the state and the kind of open; null for an end.
constexpr const OpenRule* cfxFindOpenRule(OpenState state, bool changing) {
  for (const OpenRule& rule : kOpenRules) {
    const bool schemaFits = rule.schema == OpenSchema::kAny ||
                            rule.schema == (changing ? OpenSchema::kChanging : OpenSchema::kUnchanged);
    if (rule.state == state && schemaFits) return &rule;
  }
  return nullptr;
}
