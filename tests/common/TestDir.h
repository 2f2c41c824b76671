#pragma once
// Test isolation: before each test the shared main makes a fresh directory and
// points ZKPUBAPPDATADIR, ZKQALTMPSHAREDFILEDIR and TMPDIR into it, so data files,
// named mutexes, named events and semaphore sets never cross tests. A test program
// that a test execs (CFX_TEST_DIR set) shares the directory of that test.
#include <string>

namespace cfxtest {

// The current test's private directory (absolute, no trailing '/').
const std::string& TestDir();

// Whether this program was exec'd by a test and shares its directory, which
// that test removes at its end.
bool SharesTestDir();

}  // namespace cfxtest
