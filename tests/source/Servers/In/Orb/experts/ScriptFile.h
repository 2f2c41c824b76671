#pragma once
// The script of the copy of the test expert library that a service process
// loads: the test cannot reach that process's control, so it writes the steps
// to "<library>.script" beside the library, read again whenever it changed (a
// file gone or empty: every step answers S_OK again). One step per line:
//
//   {COMPONENT} OPERATION answer 0xHRESULT
//   {COMPONENT} OPERATION sleep MILLISECONDS     the first call only, then S_OK
//   {COMPONENT} OPERATION add {CLASS}            one new object of the class, S_OK
#include "tests/source/Servers/In/Orb/experts/TestExpertControl.h"

namespace expertscript {

void ReadScriptFile(Control& control);

}  // namespace expertscript
