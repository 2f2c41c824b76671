#pragma once
// Root's service and a client of it as real processes, for tests that run as
// root in a private mount namespace of their own (PrivateTmp.h): an overlay on
// /etc makes "/etc/torvane/cfx/cfx.dir" name the test's directory, where the
// service's libraries, the client library and the core dictionary are linked,
// and the service's registry lies in a /var/local of the namespace's own
// (TestInstallation.h).
// Both use the caller's environment (its data folder and shared directory).
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace utiltest {

// Makes the installation, with failures traced; false when the namespace's
// mounts cannot be made.
bool EnterServiceInstallation();

// cfxd, started by the constructor with a settings file of its own in
// `dataFolder` (ending in '/'; the caller's ZKPUBAPPDATADIR): a free local
// port, remote access off. Ended by SIGTERM when destroyed.
class RootsService {
 public:
  explicit RootsService(const std::string& dataFolder);
  ~RootsService();
  RootsService(const RootsService&) = delete;
  RootsService& operator=(const RootsService&) = delete;

  // Whether it accepts on its local port within a minute (false as soon as it
  // has ended).
  bool serving();
  // Its standard output (the failures it traced) and standard error so far.
  std::string said() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Runs the client example twice against the service: a watcher that adds a
// device and waits, and a setter that changes it. Empty when the watcher
// heard the change; otherwise what each printed.
std::string ClientHearsAnother();

}  // namespace utiltest
