#pragma once
// What a killed process leaves (its lock for a moment after its end, the
// semaphore sets of its named events) is told from the kernel's lock table,
// which shows every lock to the first PID namespace only. Elsewhere (a
// container) the code rightly keeps what it cannot judge, and a test of that
// judgement skips with this reason.
#include "zk/qal/osdep/LockTable.h"

namespace cfxtest {

inline constexpr const char kLeftOversNotJudged[] =
    "outside the first PID namespace the kernel's lock table hides other processes' locks, so left-overs are "
    "not judged here";

inline bool LeftOversJudgedHere() { return zk::qal::osdep::LockTableShowsEveryLock(); }

}  // namespace cfxtest
