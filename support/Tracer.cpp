// Process-wide tracer state and the line writer.
#include "support/Tracer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "zk/qal/Exception.h"
#include "zk/qal/String.h"
#include "zk/qal/NeverDestroyed.h"
#include "zk/qal/osdep/AbsTimeToString.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/RecursiveMutex.h"
#include "zk/qal/osdep/SafeClose.h"
#include "zk/qal/osdep/Thread.h"

namespace {

using zk::qal::osdep::Mutex;
using zk::qal::osdep::RecursiveMutex;
using zk::qal::osdep::RecursiveMutexLock;

// The tracer lock lies in the shared directory, where every user may open and
// hold it. It only keeps the lines of one message together; past this wait
// the message is written without it, so that no other user can stall a
// traced call.
constexpr uint32_t kTracerLockWaitMs = 200;

constexpr char kLowSpaceNotice[] = "** Available disk space is below the desired threshold. Aborting tracing. **";

// The local time now as "YYYYMMDD HHMMSS" with `digits` fraction digits after
// the locale's decimal point.
std::string LocalTimeText(uint32_t digits) {
  const zk::qal::String text = zk::qal::osdep::AbsTimeToString(
      zk::qal::osdep::CurrentAbsTime(), L"%Y%m%d", L"%H%M%S", digits, 1, false, nullptr, 0);
  return zk::qal::ANSIString(text).c_str();
}

bool StatvfsFreeSpace(const char* directory, uint64_t* bytes) {
  struct statvfs info;
  if (::statvfs(directory, &info) != 0) return false;
  *bytes = static_cast<uint64_t>(info.f_bsize) * static_cast<uint64_t>(info.f_bfree);
  return true;
}

struct TracerState {
  std::atomic<uint32_t> categories{0};
  std::atomic<uint32_t> sinks{kCfTraceToStderr};
  std::atomic<int32_t> minFreeSpace{0};
  std::string logName;       // fixed by the first initialisation
  std::string logDirectory;  // with a trailing '/'
  std::string logPath;
  FILE* logFile = nullptr;
  bool stopped = false;
  // Exists only while the tracer is initialised; serialises the lines of one
  // message across threads and processes. Guarded by initLock. Its file goes
  // at shutdown or at the exit of the process whose id the log name holds
  // (a child forked meanwhile has it open, but the name is not the child's).
  std::unique_ptr<Mutex> tracerLock;
  pid_t namedAfter = 0;
  std::atomic<cfTraceInitCallbackFn> initCallback{nullptr};
  std::atomic<cfTraceFreeSpaceFn> freeSpace{&StatvfsFreeSpace};
  // Guards tracerLock's existence and the first-use callback. Lock order: this
  // lock, then the tracer lock.
  RecursiveMutex initLock;
};

// Never destroyed, so that tracing from other static objects' destructors is safe.
TracerState& State() {
  static zk::qal::NeverDestroyed<TracerState> state;
  return state.get();
}

// "YYYYMMDD_HHMMSS-cfTracer-PPPPPPPP.log" from the local time now.
std::string MakeLogName() {
  std::string stamp = LocalTimeText(0);
  std::replace(stamp.begin(), stamp.end(), ' ', '_');
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(::getpid()));
  return stamp + "-cfTracer-" + pid + ".log";
}

// The form of a log name: 'N' a decimal digit, 'H' an upper-case hexadecimal one.
constexpr std::string_view kLogNameForm = "NNNNNNNN_NNNNNN-cfTracer-HHHHHHHH.log";

bool IsLogName(const std::string& name) {
  if (name.size() != kLogNameForm.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool fits = kLogNameForm[i] == 'N'   ? std::isdigit(c) != 0
                      : kLogNameForm[i] == 'H' ? std::isdigit(c) != 0 || (c >= 'A' && c <= 'F')
                                               : c == static_cast<unsigned char>(kLogNameForm[i]);
    if (!fits) return false;
  }
  return true;
}

// The lock file of a log name of a process that has ended: its process id is
// no process's now, or this one's (an earlier process had it, unless another
// copy of this library in this process has it open: Mutex::RemoveUnheld keeps
// those, and those that any process holds).
bool EndedProcessLock(const std::string& name, const std::string& own) {
  if (name == own || !IsLogName(name)) return false;
  const auto pid = static_cast<pid_t>(std::strtoul(name.c_str() + kLogNameForm.find('H'), nullptr, 16));
  return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// At exit the lock file goes; a line traced later still comes out.
void RemoveLockFileAtExit() {
  TracerState& state = State();
  RecursiveMutexLock lock(state.initLock);
  if (state.tracerLock != nullptr && state.namedAfter == ::getpid()) state.tracerLock->removeFile();
}

// "  Thread = 0x<id>, Time = YYYYMMDD HHMMSS<point>mmm" in local time.
std::string ThreadAndTimeLine() {
  const zk::qal::ANSIString thread(zk::qal::osdep::GetCurrentThreadID().toString());
  return std::string("  Thread = 0x") + thread.c_str() + ", Time = " + LocalTimeText(3);
}

// Appends to the log, creating it with mode 0644; null when it cannot be opened.
FILE* OpenLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

// False when the free space is below the threshold or cannot be measured.
bool EnoughSpace(TracerState& state) {
  const int32_t threshold = state.minFreeSpace.load(std::memory_order_relaxed);
  if (threshold == 0) return true;
  uint64_t bytes = 0;
  return state.freeSpace.load()(state.logDirectory.c_str(), &bytes) &&
         bytes >= static_cast<uint64_t>(static_cast<int64_t>(threshold));
}

}  // namespace

void cfTraceInitialize(uint32_t categories, uint32_t sinks, const wchar_t* logDirectory, int32_t minFreeSpace) {
  TracerState& state = State();
  RecursiveMutexLock lock(state.initLock);
  state.categories.store(categories);
  state.sinks.store(sinks);
  state.minFreeSpace.store(minFreeSpace);
  if (state.tracerLock != nullptr) return;
  if (state.logName.empty()) state.logName = MakeLogName();
  state.tracerLock = std::make_unique<Mutex>(zk::qal::String(state.logName.c_str()));
  if (state.namedAfter == 0) {
    state.namedAfter = ::getpid();
    std::atexit(&RemoveLockFileAtExit);
    // Processes that were killed, or ended by a signal, left theirs; a level
    // that cannot be read now leaves them to a later start.
    try {
      Mutex::RemoveUnheld([&](const std::string& name) { return EndedProcessLock(name, state.logName); });
    } catch (const zk::qal::exception::Exception&) {
    }
  }
  if ((sinks & kCfTraceToFile) != 0 && state.logPath.empty() && logDirectory != nullptr) {
    std::string directory = zk::qal::ANSIString(zk::qal::String(logDirectory)).c_str();
    if (directory.empty() || (directory.back() != '/' && directory.back() != '\\')) directory += '/';
    state.logDirectory = directory;
    state.logPath = directory + state.logName;
  }
}

void cfTraceShutdown() {
  TracerState& state = State();
  RecursiveMutexLock lock(state.initLock);
  if (state.logFile != nullptr) {
    zk::qal::osdep::SafeFclose(state.logFile);
    state.logFile = nullptr;
  }
  if (state.tracerLock != nullptr && state.namedAfter == ::getpid()) state.tracerLock->removeFile();
  state.tracerLock.reset();
}

void cfTraceRelease() {
  TracerState& state = State();
  RecursiveMutexLock lock(state.initLock);
  cfTraceShutdown();
  // Swapped out: an assignment may keep the old buffer.
  std::string().swap(state.logName);
  std::string().swap(state.logDirectory);
  std::string().swap(state.logPath);
}

void cfTraceSetInitCallback(cfTraceInitCallbackFn callback) { State().initCallback.store(callback); }

void cfTraceSetFreeSpaceFunction(cfTraceFreeSpaceFn function) {
  State().freeSpace.store(function != nullptr ? function : &StatvfsFreeSpace);
}

uint32_t cfTraceGetFlags() {
  TracerState& state = State();
  if (cfTraceInitCallbackFn callback = state.initCallback.load()) {
    RecursiveMutexLock lock(state.initLock);
    if (state.tracerLock == nullptr) callback(nullptr);
  }
  return state.categories.load(std::memory_order_relaxed);
}

void cfTraceMessage(char level, const char* text, bool withThreadAndTime) {
  TracerState& state = State();
  // Held across the message so that a shutdown cannot destroy the tracer lock under it.
  RecursiveMutexLock lock(state.initLock);
  if (state.tracerLock == nullptr) return;
  const bool held = state.tracerLock->lockFor(kTracerLockWaitMs);
  char line[2048];
  std::snprintf(line, sizeof line, "%c %s", level, text != nullptr ? text : "");
  cfTraceWriteLine(line);
  if (withThreadAndTime) cfTraceWriteLine(ThreadAndTimeLine().c_str());
  if (held) state.tracerLock->unlock();
}

void cfTraceIfFlagged(const char* text, uint32_t categories) {
  if ((categories & State().categories.load(std::memory_order_relaxed)) != 0) cfTraceMessage(' ', text, false);
}

void cfTraceWriteLine(const char* text) {
  TracerState& state = State();
  const uint32_t sinks = state.sinks.load(std::memory_order_relaxed);
  if ((sinks & kCfTraceToFile) != 0 && !state.stopped && !state.logPath.empty()) {
    if (state.logFile == nullptr) {
      if (!EnoughSpace(state))
        state.stopped = true;
      else
        state.logFile = OpenLog(state.logPath);
    } else if (!EnoughSpace(state)) {
      state.stopped = true;
      text = kLowSpaceNotice;
    }
    if (state.logFile != nullptr) {
      std::fprintf(state.logFile, "%s\n", text);
      std::fflush(state.logFile);
      if (state.stopped) {
        zk::qal::osdep::SafeFclose(state.logFile);
        state.logFile = nullptr;
      }
    }
  }
  if ((sinks & kCfTraceToStderr) != 0) std::fprintf(stderr, "%s\n", text);
  // Each line goes out whole at once: a process that dies by a signal loses none.
  if ((sinks & kCfTraceToStdout) != 0) {
    std::puts(text);
    std::fflush(stdout);
  }
}

void cfTracer::Trace(const cfTracer& record) {
  char text[1024];
  record.ToStringA(text, sizeof text);
  cfTraceMessage(record.level(), text, true);
}
