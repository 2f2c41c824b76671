#pragma once
// One fuzz case: the input is split into a database file, an optional undo journal
// and an optional marker, written into a private directory, opened as the service
// opens its database, and, when it opens, walked, searched, changed, committed and
// opened again.
//
// Input: byte 0 holds flags (bit 0: a journal follows the database, bit 1: the
// marker exists; the other bits choose among the changes). With a journal, bytes
// 1-4 give the database's length (big-endian, cut to what is there), the
// database follows and the journal is the rest; without one the database is
// everything after byte 0.
//
// What must hold, or the case traps (the fuzzer's crash): only the engine's error
// code leaves the engine; a refused open leaves the database closed and its file as
// it was given (a journal that recovery consumed excepted), a refused journal as
// well; an open never grows the file far past what the database and journal could
// restore; a walk never yields more objects than the file could hold; a file the
// engine committed opens again; no object of the case's databases outlives them.
//
// For triage: CFX_FUZZ_TRACE prints the open's answer and every engine error of a
// step; CFX_FUZZ_KEEP=DIR copies the case's files into DIR right after the open,
// and into DIR/committed before they are opened again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cfxfuzz {

enum class Target {
  kOpen,     // current files with journal and marker, then every operation
  kUpgrade,  // files of older versions: the open upgrades them
  kJournal,  // a journal always: recovery, then a walk
};

struct CaseFiles {
  std::vector<uint8_t> database;
  std::vector<uint8_t> journal;
  bool hasJournal = false;
  bool marker = false;
  uint8_t choices = 0;
};

constexpr uint8_t kJournalFlag = 0x01;
constexpr uint8_t kMarkerFlag = 0x02;

CaseFiles SplitInput(const uint8_t* data, size_t size, Target target);
std::vector<uint8_t> JoinInput(const CaseFiles& files);

struct Outcome {
  int32_t openCode = 0;
  // After a refusal: the files were as given (always true after a successful open).
  bool untouched = true;
  // The journal was rolled back into the database.
  bool recovered = false;
};

Outcome RunCase(Target target, const uint8_t* data, size_t size);

// The directory every case runs in: made when missing (under TMPDIR), emptied
// before each case, removed at exit. TMPDIR, ZKPUBAPPDATADIR and
// ZKQALTMPSHAREDFILEDIR point into it.
const std::string& WorkDirectory();

}  // namespace cfxfuzz
