#pragma once
// A stand-in for the service locator, for tests only: a small HTTP/1.0 server
// on 127.0.0.1:3580 that stores what "publish?" sends, answers a key with its
// stored bytes, honours "delete?", "deletetree?" and "/dumpinfo", and closes
// after each reply. Its fault modes make it a hostile locator.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rpctest {

class LocatorStandIn {
 public:
  enum class Mode {
    kNormal,
    kGarbage,    // answers every request with bytes that are no HTTP
    kLongLines,  // a line of 2000 characters before the stored answer
    kSlow,       // answers a byte a second
    kNoMapping,  // answers every query "200 OK" without a "Mapping=" line
  };
  // False from ok() when the port could not be bound.
  explicit LocatorStandIn(Mode mode = Mode::kNormal);
  ~LocatorStandIn();
  bool ok() const { return listener_ >= 0; }
  void setMode(Mode mode) { mode_ = mode; }
  // The request lines received so far, and the stored keys (unescaped).
  std::vector<std::string> requests();
  std::map<std::string, std::string> store();

 private:
  void serve(int fd);

  std::atomic<Mode> mode_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> store_;
};

// Runs the current test again in a child process with a network namespace of
// its own (loopback up), so that port 3580 is private to it. True when the
// child ran it (its result is checked here); false when this process should
// run it itself: in that child, or where no namespace can be made (then the
// test program holds the port alone through a CTest resource lock).
bool RunInOwnNetwork();

// Brings the loopback interface of a fresh network namespace up.
bool LoopbackUp();

}  // namespace rpctest
