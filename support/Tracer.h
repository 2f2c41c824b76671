#pragma once
// The process-wide trace writer. Callers test the category mask before they
// build a message. A message is one line prefixed by a level character,
// optionally followed by a line with the calling thread and the local time;
// lines go to a log file, standard output and standard error as the sink flags
// say. File tracing stops for good when the log's file system runs low on
// space. Until cfTraceInitialize the mask is 0 and messages are dropped.
#include <cstdint>
#include <iosfwd>

#include "support/ComBase.h"

// Category bits.
constexpr uint32_t kCfTraceUnexpected = 0x01;
constexpr uint32_t kCfTraceFailure = 0x02;
constexpr uint32_t kCfTraceNote = 0x04;
constexpr uint32_t kCfTraceApi = 0x10;
constexpr uint32_t kCfTraceProgress = 0x20;

// Sink flags.
constexpr uint32_t kCfTraceToFile = 0x1;
constexpr uint32_t kCfTraceToStdout = 0x2;
constexpr uint32_t kCfTraceToStderr = 0x4;

// Stores the mask, sinks and free-space threshold (bytes, 0 = no check) on every
// call. The first call of the process also fixes the log file name
// "YYYYMMDD_HHMMSS-cfTracer-PPPPPPPP.log" and, with the file sink and a
// directory, the log path inside that directory.
//
// The lock shared with other processes is a lock file of the log file's name
// among the named mutexes' (zk/qal/osdep/Mutex.h). It lasts as long as the
// process traces: shutdown and the exit of the process remove it, and the
// first initialisation of a process removes those that processes which ended
// otherwise (killed, or by a signal) left, when no process holds them.
void cfTraceInitialize(uint32_t categories, uint32_t sinks, const wchar_t* logDirectory,
                       int32_t minFreeSpace);
// Closes the log file and removes the lock file; the tracer is silent until the
// next initialisation.
void cfTraceShutdown();
// Shuts the tracer down and gives back all it holds, the log name included,
// for a library about to be unloaded: its tracer's state goes with its memory.
// A later initialisation starts a log of a new name.
void cfTraceRelease();
using cfTraceInitCallbackFn = void (*)(void* context);
// Called (with a null context) by the first cfTraceGetFlags before any initialisation.
void cfTraceSetInitCallback(cfTraceInitCallbackFn callback);
uint32_t cfTraceGetFlags();
// "%c %s" (cut to 2047 bytes) and, when asked, "  Thread = 0x<id>, Time = <local time>".
// The lines are kept together by a lock shared with other processes, waited
// for a fraction of a second at most: a holder delays a message, never stops it.
void cfTraceMessage(char level, const char* text, bool withThreadAndTime);
void cfTraceIfFlagged(const char* text, uint32_t categories);
// Writes one line to every sink; takes no lock.
void cfTraceWriteLine(const char* text);

// Test seam: how the free space of the log's file system is measured. Returns
// false when it cannot be read. Null restores the statvfs measurement.
using cfTraceFreeSpaceFn = bool (*)(const char* directory, uint64_t* bytes);
void cfTraceSetFreeSpaceFunction(cfTraceFreeSpaceFn function);

namespace Brimble {

// An object that renders itself as narrow text.
class IStringObjectA {
 public:
  // Empties buffer, then appends at most size - 1 bytes and a NUL.
  virtual void ToStringA(char* buffer, uint32_t size) const = 0;

 protected:
  ~IStringObjectA() = default;
};

}  // namespace Brimble

// One argument of an API record: its name, a pointer to its value (null allowed) and the
// printer that writes "name=value " (or "name=(NULL) ").
struct cfTraceArg {
  const char* name;
  const void* value;
  void (*print)(std::ostream& stream, const cfTraceArg& arg);
};

void cfTracePrintInt(std::ostream& stream, const cfTraceArg& arg);          // int32_t
void cfTracePrintUInt(std::ostream& stream, const cfTraceArg& arg);         // uint32_t
void cfTracePrintPointer(std::ostream& stream, const cfTraceArg& arg);      // const void*
void cfTracePrintDouble(std::ostream& stream, const cfTraceArg& arg);       // double
void cfTracePrintGuid(std::ostream& stream, const cfTraceArg& arg);         // GUID, braced upper case
void cfTracePrintWideString(std::ostream& stream, const cfTraceArg& arg);  // const wchar_t*

// API enter ('>') and leave ('<') records.
class cfTracer : public Brimble::IStringObjectA {
 public:
  cfTracer(char level, uint32_t category, const char* signature)
      : level_(level), category_(category), signature_(signature) {}
  char level() const { return level_; }
  uint32_t category() const { return category_; }
  // Renders the record (cut to 1023 bytes) and traces it with the thread-and-time line.
  static void Trace(const cfTracer& record);

 protected:
  ~cfTracer() = default;
  const char* signature() const { return signature_; }

 private:
  char level_;
  uint32_t category_;
  const char* signature_;
};

// "Func: <signature>"
class cfTracer0 : public cfTracer {
 public:
  using cfTracer::cfTracer;
  void ToStringA(char* buffer, uint32_t size) const override;
};

// "Func: <signature> Args: " followed by every argument through its printer.
class cfTracerX : public cfTracer {
 public:
  cfTracerX(char level, uint32_t category, const char* signature, uint32_t count, const cfTraceArg* args)
      : cfTracer(level, category, signature), count_(count), args_(args) {}
  void ToStringA(char* buffer, uint32_t size) const override;

 private:
  uint32_t count_;
  const cfTraceArg* args_;
};
