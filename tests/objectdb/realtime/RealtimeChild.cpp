/*
 * Runs one test of the current program in a child process, from a copy kept in the caller's
 * directory. RunSelfIn makes the copy on first use, sets the extra variables just long enough for
 * the child to inherit them, then waits and turns the outcome into an exit code. ArmHook writes
 * the hook file into the same kind of directory; a child can call it with "." because it starts
 * with that directory as its current one. The variables are changed for the whole process, so
 * calls must not overlap on several threads.
 */
#include "tests/objectdb/realtime/RealtimeChild.h"

#include <windows.h>

#include <optional>

#include "tests/objectdb/realtime/RealtimeTestDir.h"

namespace orbrt {

namespace {

// A path that does not fit makes the system answer the full buffer size, so a length of MAX_PATH
// counts as a failure and gives an empty string.
std::string ProgramPath() {
  char path[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::string() : std::string(path, n);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Restores the variables a child was given once it has started.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& environment) {
    for (const auto& [name, value] : environment) {
      char old[1024];
      const DWORD n = ::GetEnvironmentVariableA(name.c_str(), old, sizeof old);
      // Stays empty for a variable that was not set; the destructor then passes null, which
      // removes the variable again.
      std::optional<std::string> former;
      if (n != 0 && n < sizeof old) former = std::string(old, n);
      fSaved.emplace_back(name, former);
      ::SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : fSaved) ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
};

}  // namespace

int RunSelfIn(const std::string& directory, const std::string& testName, const Environment& environment) {
  const std::string program = ProgramPath();
  if (program.empty()) return -1;
  const std::string copy = directory + "\\child.exe";
  // The program is copied last, so child.exe is present only after both DLLs were copied; a call
  // that failed halfway is repeated in full by the next.
  if (::GetFileAttributesA(copy.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const std::string from = DirectoryOf(program);
    for (const char* dll : {"cfxdb.dll", "cfxutils.dll"}) {
      if (!::CopyFileA((from + "\\" + dll).c_str(), (directory + "\\" + dll).c_str(), FALSE)) return -1;
    }
    if (!::CopyFileA(program.c_str(), copy.c_str(), FALSE)) return -1;
  }
  // The quotes keep a directory with spaces in one argument. The test name has none, so it must
  // not contain spaces.
  std::string command = "\"" + copy + "\" --gtest_filter=" + testName;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  BOOL started = FALSE;
  {
    ScopedEnvironment scoped(environment);
    started = ::CreateProcessA(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(),
                               &startup, &process);
  }
  if (!started) return -1;
  ::CloseHandle(process.hThread);
  // Remains -1 after a timeout, whatever code the terminated child ends with.
  DWORD code = DWORD(-1);
  if (::WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  } else if (!::GetExitCodeProcess(process.hProcess, &code)) {
    code = DWORD(-1);
  }
  ::CloseHandle(process.hProcess);
  return int(code);
}

void ArmHook(const std::string& directory, const std::string& point) {
  const std::string file = directory + "\\CFXHooks.ini";
  if (point.empty()) {
    ::DeleteFileA(file.c_str());
  } else {
    // Replaces the whole file, so one point is armed at a time.
    WriteText(file, "[Hook]\r\nName=" + point + "\r\nCrash=true\r\n");
  }
}

}  // namespace orbrt
