#pragma once
// Engine errors. The engine reports a failure only by throwing a plain 32-bit signed
// code: an errno value, a negative engine code or a four-character code. There is no
// error class; every caller that must survive an engine error catches exactly
// `int32_t`. The code and message of the last raise stay in gLastError and
// gLastMessage until the next raise; nothing clears them.
#include <cstdint>

#include "objectdb/schema/OrbTypes.h"

constexpr int32_t kOrbErrNoMemory = 12;      // ENOMEM: an allocation yielded nothing
// EBUSY: a database file is open for writing elsewhere (another process, or another
// open in this one); a read-write open fails at once with it.
constexpr int32_t kOrbErrInUse = 16;
constexpr int32_t kOrbErrBadData = -84;      // file contents not as expected
constexpr int32_t kOrbErrJournal = -10004;   // the undo journal cannot be used
constexpr int32_t kOrbErrFoldCapacity = -50150;  // case-fold output does not fit
constexpr int32_t kOrbErrNotDatabase = int32_t(OrbFourCC("~cps"));  // no usable file
constexpr int32_t kOrbErrLimit = int32_t(OrbFourCC("LmtE"));        // a limit is exceeded
constexpr int32_t kOrbErrUnknownType = int32_t(OrbFourCC("unkn"));  // data type unknown
constexpr int32_t kOrbErrNoMetaClass = int32_t(OrbFourCC("prot"));  // class ID unregistered
constexpr int32_t kOrbErrNotFound = int32_t(OrbFourCC("notf"));     // indexed object missing

extern int32_t gLastError;
extern const char* gLastMessage;  // a constant text, or null

// Records code and message as the last error, then throws code as an int32_t.
[[noreturn]] void OrbFailure(int32_t code, const char* message);

// Raises a non-zero code without a message; 0 returns at once.
void OrbFailOSErr(int32_t code);

// Raises kOrbErrNoMemory for a null pointer; otherwise answers the pointer.
// Every engine allocation that may yield nothing goes through it.
template <typename T>
T* OrbFailNil(T* pointer) {
  if (pointer == nullptr) OrbFailure(kOrbErrNoMemory, nullptr);
  return pointer;
}
