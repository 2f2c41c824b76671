// cfxd: hosts the storage service. It loads the service library from the
// installation directory, drives its four entry points and turns SIGINT and
// SIGTERM into an orderly stop: the handler writes one byte to a pipe, and a
// thread of its own calls ServiceStop, outside the signal's context.
//
// It links nothing of the store but the base library: the service library
// carries everything else.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "support/Tracer.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/EntryBridge.h"
#include "zk/qal/osdep/Path.h"
#include "zk/qal/osdep/SharedLibrary.h"

namespace {

using EntryPoint = int32_t (*)(int32_t);

constexpr char kStop = 's';
constexpr char kEnd = 'e';

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_caughtSignal = 0;

std::unique_ptr<zk::qal::osdep::SharedLibrary> g_library;
EntryPoint g_serviceInit = nullptr;
EntryPoint g_serviceMain = nullptr;
EntryPoint g_serviceStop = nullptr;
EntryPoint g_serviceCleanup = nullptr;
bool g_initialized = false;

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
  if (directory == nullptr) return false;
  const zk::qal::String path =
      zk::qal::osdep::path::Combine(zk::qal::String(directory), zk::qal::String(L"cfxsvr"));
  g_library.reset(new (std::nothrow) zk::qal::osdep::SharedLibrary(path, true));
  if (g_library == nullptr || !g_library->isLoaded()) return false;
  try {
    g_serviceInit = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceInit")));
    g_serviceMain = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceMain")));
    g_serviceStop = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceStop")));
    g_serviceCleanup = reinterpret_cast<EntryPoint>(g_library->getSymbol(zk::qal::ANSIString("ServiceCleanup")));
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

void Usage() {
  std::printf("Usage: cfxd [OPTIONS]\n"
              "  -d, --daemon   use daemon(3) to run in the background\n"
              "  -h, --help     display this help and exit\n");
}

// At its caps the service holds about 2,500 descriptors (three per connection,
// two named events per local client); a service manager's usual soft limit of
// 1,024 would let a few users' clients make every accept fail. The soft limit
// goes up to what the hard limit allows.
void RaiseDescriptorLimit() {
  constexpr rlim_t kWanted = 4096;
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
  if (daemonize && ::daemon(0, 0) != 0) return 1;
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
      const int32_t result = g_serviceMain(0);
      if (result < 0) Trace("Received error %d from ServiceMain", result, kCfTraceFailure);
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

  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  ::sigaction(SIGINT, &restore, nullptr);
  ::sigaction(SIGTERM, &restore, nullptr);
  if (g_caughtSignal != 0) ::raise(g_caughtSignal);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  return status;
}
