#pragma once
// Runs a role of this test program in a real child process: the program execs
// itself with a filter that selects the role's test; CFX_TEST_DIR makes the
// child share the parent test's directory.
#include <string>

namespace eventtest {

// Starts the child running `role` with `argument`; returns its pid.
int StartChild(const std::string& role, const std::string& argument = "");
// Waits for the child and returns its exit status (128 + signal when killed).
int WaitChild(int pid);
// In a child: the role it was started for, or empty in the parent.
std::string ChildRole();
std::string ChildArgument();

}  // namespace eventtest
