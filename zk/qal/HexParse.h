#pragma once
// Steps of the hand-written text parsers (GUIDs, hardware addresses). Each
// step carries an ok flag: once a step fails the flag is clear and every
// later step does nothing. A step never reads at or past `end`.
#include <cstdint>

namespace zk::qal {

// 0-15 for '0'-'9', 'a'-'f', 'A'-'F' and the cursor moved past it; any other
// character (or the end) clears `ok` and gives 0.
uint32_t ParseHexDigit(const wchar_t*& cursor, const wchar_t* end, bool& ok);
// Moves past `expected`, or clears `ok` when the next character differs.
void ParseExpectChar(const wchar_t*& cursor, const wchar_t* end, wchar_t expected, bool& ok);

}  // namespace zk::qal
