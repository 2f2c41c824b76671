// cfxd: hosts the storage service. It loads the service library from the
// installation directory, drives its four entry points and turns SIGINT and
// SIGTERM into an orderly stop: the handler writes one byte to a pipe, and a
// thread of its own calls ServiceStop, outside the signal's context.
//
// With -d the parent waits until the daemon serves or has failed: the
// daemon's standard error is a pipe to the parent until it serves, so every
// reason for a failed start reaches the parent's standard error, and a single
// NUL byte on it says the service serves. The daemon then writes its process
// number to the pid file (PidFilePath) for the installation's scripts.
//
// It links nothing of the store but the base library: the service library
// carries everything else.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "source/Servers/Out/Server/cfxDescriptorBudget.h"
#include "support/Tracer.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/EntryBridge.h"
#include "zk/qal/osdep/Path.h"
#include "zk/qal/osdep/SharedLibrary.h"

namespace {

using EntryPoint = int32_t (*)(int32_t);
using SetStartedCallback = void (*)(void (*)());

constexpr char kStop = 's';
constexpr char kEnd = 'e';

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_caughtSignal = 0;

std::unique_ptr<zk::qal::osdep::SharedLibrary> g_library;
EntryPoint g_serviceInit = nullptr;
EntryPoint g_serviceMain = nullptr;
EntryPoint g_serviceStop = nullptr;
EntryPoint g_serviceCleanup = nullptr;
SetStartedCallback g_setStartedCallback = nullptr;
bool g_initialized = false;
// The daemon's report to its waiting parent: standard error until it serves.
bool g_reporting = false;
bool g_wrotePidFile = false;
constexpr char kServing = '\0';

void Trace(const char* format, int32_t value, uint32_t category) {
  if ((cfTraceGetFlags() & category) == 0) return;
  char text[256];
  std::snprintf(text, sizeof text, format, static_cast<int>(value));
  cfTraceMessage(' ', text, false);
}

// Errors and failures go to standard error (the service manager's log); the
// tracer needs its lock file among the shared files, and without it stays silent.
void StartTracing() {
  try {
    cfTraceInitialize(kCfTraceUnexpected | kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
  } catch (...) {
  }
}

void WriteCommand(char command) {
  while (::write(g_pipe[1], &command, 1) < 0 && errno == EINTR) {
  }
}

void OnSignal(int number) {
  const int saved = errno;
  g_caughtSignal = number;
  WriteCommand(kStop);
  errno = saved;
}

void* SignalThread(void*) {
  char command = 0;
  ssize_t got = 0;
  while ((got = ::read(g_pipe[0], &command, 1)) < 0 && errno == EINTR) {
  }
  if (got == 1 && command == kStop && g_initialized) {
    const int32_t result = g_serviceStop(0);
    if (result < 0) Trace("Received error %d from ServiceStop", result, kCfTraceFailure);
  }
  return nullptr;
}

bool LoadServiceLibrary() {
  if (g_initialized) return true;
  const char* directory = cfxGetStorageDirectory();
  if (directory == nullptr) {
    std::fprintf(stderr, "cfxd: no installation directory: /etc/torvane/cfx/cfx.dir is missing, unreadable or "
                         "names none\n");
    return false;
  }
  const zk::qal::String path =
      zk::qal::osdep::path::Combine(zk::qal::String(directory), zk::qal::String(L"cfxsvr"));
  g_library.reset(new (std::nothrow) zk::qal::osdep::SharedLibrary(path, /*unloadOnDestroy=*/true));
  if (g_library == nullptr) return false;
  if (!g_library->isLoaded()) {
    std::fprintf(stderr, "cfxd: the service library cannot be loaded: %s\n", g_library->getLoadError().c_str());
    return false;
  }
  try {
    g_serviceInit = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceInit")));
    g_serviceMain = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceMain")));
    g_serviceStop = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceStop")));
    g_serviceCleanup = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceCleanup")));
    g_setStartedCallback = reinterpret_cast<SetStartedCallback>(
        g_library->getSymbol(zk::qal::ANSIString("ServiceSetStartedCallback")));
  } catch (...) {
    if ((cfTraceGetFlags() & kCfTraceFailure) != 0)
      cfTraceMessage(' ', "Unexpected exception while getting entrypoints on cfxsvr", false);
    return false;
  }
  const int32_t result = g_serviceInit(0);
  if (result < 0) {
    Trace("Received error %d from ServiceInit", result, kCfTraceUnexpected);
    return false;
  }
  g_initialized = true;
  return true;
}

// "<public application data>/cfx/cfxd.pid": beside the data of the store the
// service serves, in a folder only root writes when root runs it.
std::string PidFilePath() {
  std::string folder = zk::qal::ANSIString(zk::qal::osdep::GetPublicAppDataDirectory()).c_str();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "cfx/cfxd.pid";
}

// Replaced whole (a new file renamed over it), so a reader never sees half a number.
bool WritePidFile(const std::string& path) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(::getpid()) + "\n";
  const bool written = ::fchmod(fd, 0644) == 0 &&
                       ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Removed at the end only while it still names this process.
void RemovePidFile(const std::string& path) {
  char text[32] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got > 0 && std::strtol(text, nullptr, 10) == ::getpid()) ::unlink(path.c_str());
}

// Called by ServiceMain once the service serves: the pid file, then the
// parent is told and let go; the daemon's standard error is /dev/null from now.
void OnStarted() {
  if (!g_reporting) return;
  const std::string pidFile = PidFilePath();
  g_wrotePidFile = WritePidFile(pidFile);
  if (!g_wrotePidFile)
    std::fprintf(stderr, "cfxd: the pid file %s cannot be written (%s); the service serves\n", pidFile.c_str(),
                 std::strerror(errno));
  while (::write(STDERR_FILENO, &kServing, 1) < 0 && errno == EINTR) {
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  g_reporting = false;
}

// The parent's side of -d: passes on what the daemon reports until it serves
// (status 0) or ends without serving (status 1).
int WaitForDaemon(int report) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(report, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  const bool serving = !text.empty() && text.back() == kServing;
  if (serving) text.pop_back();
  if (!serving && text.empty()) text = "cfxd: the service ended before it served\n";
  std::fputs(text.c_str(), stderr);
  return serving ? 0 : 1;
}

// daemon(0, 0), but the daemon's standard error goes to the parent, which waits.
// Returns only in the daemon; false when it could not be made.
bool Daemonize() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child > 0) {
    ::close(report[1]);
    std::exit(WaitForDaemon(report[0]));
  }
  ::close(report[0]);
  if (::setsid() < 0 || ::chdir("/") != 0) return false;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
      ::dup2(report[1], STDERR_FILENO) < 0)
    return false;
  ::close(null);
  ::close(report[1]);
  g_reporting = true;
  return true;
}

void Usage() {
  std::printf("Usage: cfxd [OPTIONS]\n"
              "  -d, --daemon   use daemon(3) to run in the background\n"
              "  -h, --help     display this help and exit\n");
}

// A service manager's usual soft limit of 1,024 descriptors would hold a
// small share of the caps (cfxDescriptorBudget.h): the soft limit goes to
// about twice what the caps take, as far as the hard limit allows; the
// service lowers its caps to what it got.
void RaiseDescriptorLimit() {
  constexpr rlim_t kWanted = 16384;
  static_assert(kWanted >= 2 * kCfxDescriptorsAtCaps, "the caps must stay well inside the descriptor limit");
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"daemon", no_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  bool daemonize = false;
  opterr = 0;  // the hint below is the only complaint
  for (int option; (option = ::getopt_long(argc, argv, "dh", kOptions, nullptr)) != -1;) {
    if (option == 'd') {
      daemonize = true;
    } else if (option == 'h') {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "Try `%s --help' for more information.\n", argv[0]);
      return 1;
    }
  }
  if (daemonize && !Daemonize()) return 1;
  RaiseDescriptorLimit();
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    return 1;
  }
  StartTracing();

  int status = 1;
  if (LoadServiceLibrary()) {
    pthread_t signalThread{};
    if (::pthread_create(&signalThread, nullptr, SignalThread, nullptr) == 0) {
      g_setStartedCallback(OnStarted);
      const int32_t result = g_serviceMain(0);
      // The library has already said why (a "cfxsvr: " line or a failure trace);
      // ServiceMain's code, E_FAIL whatever the reason, would add nothing.
      if (result < 0) std::fprintf(stderr, "cfxd: the service did not start\n");
      WriteCommand(kEnd);
      ::pthread_join(signalThread, nullptr);
      // A failed start must not look like a clean stop to a service manager.
      status = result < 0 ? 1 : 0;
    }
    if (g_initialized) {
      const int32_t result = g_serviceCleanup(0);
      g_initialized = false;
      g_library.reset();
      if (result < 0) Trace("Received error %d from ServiceCleanup", result, kCfTraceFailure);
    }
  }

  if (g_wrotePidFile) RemovePidFile(PidFilePath());

  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  ::sigaction(SIGINT, &restore, nullptr);
  ::sigaction(SIGTERM, &restore, nullptr);
  if (g_caughtSignal != 0) {
    // The signal ends the process without its exit handlers, the tracer's among them.
    cfTraceShutdown();
    ::raise(g_caughtSignal);
  }
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  return status;
}
