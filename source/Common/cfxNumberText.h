#pragma once
// Numbers to and from wide text, and in-place upper-casing. The integer forms
// are 32-bit on every build: the parsers give the 32-bit long results
// (saturating on overflow), the printers the "%ld" and "%lu" texts of 32-bit
// numbers.
#include <cstdint>

#include "source/Common/cfxTypes.h"

extern "C" {

// Base-10 parse of leading white space, an optional sign and digits; the rest
// is ignored and nothing is reported. An out-of-range value saturates at
// INT32_MIN or INT32_MAX; for the unsigned form at UINT32_MAX (a negative value
// in range wraps, as an unsigned parse does). A null text gives 0.
int32_t cfxI32FromString(const wchar_t* text);
uint32_t cfxU32FromString(const wchar_t* text);
// wcstod of the leading text; 0 for a null text.
double cfxF64FromString(const wchar_t* text);

// New cfxAlloc texts ("%ld", "%lu", "%.15g"); null when they cannot be made.
wchar_t* cfxI32ToString(int32_t value);
wchar_t* cfxU32ToString(uint32_t value);
wchar_t* cfxF64ToString(double value);

// Upper-case every character in place (toupper / towupper); 1 for a null or
// empty text, else 0.
int32_t cfxStrupr(char* text);
int32_t cfxWcsupr(wchar_t* text);

}  // extern "C"

// A narrow ASCII text widened into a new cfxAlloc block; null when it cannot
// be made. The printers and the GUID texts end here.
wchar_t* cfxWidenToAlloc(const char* text);
