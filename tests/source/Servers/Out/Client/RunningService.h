#pragma once
// One real cfxd per test program, for tests whose clients are other processes:
// the real service library, in-process storage and core dictionary, linked into a
// directory of the program's own that "/etc/torvane/cfx/cfx.dir" names inside a
// private mount namespace (an overlay on /etc and a tmpfs on /var/local, so the
// machine's own paths are never written). Its settings file gives it ports the
// system chose and remote access on, unless the program configures otherwise;
// client programs read the same file.
//
// Started by the first test that asks for it, stopped with SIGTERM when the
// program ends (it must end by that signal). Where the namespace cannot be made
// (not root, no unshare, no overlay) every test that asks skips with the reason;
// a service that fails to start fails them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace outtest {

struct ServiceOptions {
  bool remoteAccess = true;  // "RemoteServerEnabled3"
  // The built-in ports (the settings file names none), in a network namespace
  // this program enters first; without one the tests skip.
  bool builtInPorts = false;
  // The installation's test-hook file "CFXHooks.ini" the service starts with
  // (empty: none). A hook may hold the service's load, so a start with one
  // waits only until the local endpoint accepts.
  std::string hooks{};
  // A program and its arguments run in the installation before each start of
  // the service (it fills the storage through the in-process library); "@DIR@"
  // in an argument stands for the service's directory. Empty: none. Its
  // failure is the service's.
  std::vector<std::string> fill{};
  // Variables set for the service alone (its clients do not get them); "@DIR@"
  // in a value stands for the service's directory.
  std::vector<std::pair<std::string, std::string>> environment{};
  // A library preloaded into cfxd alone (LD_PRELOAD), not into the tools that
  // start it. Empty: none.
  std::string preload{};
  // Data dictionaries installed before the first start (installDictionary):
  // each a built library and its braced identifier.
  std::vector<std::pair<std::string, std::string>> dictionaries{};
  // Resource experts registered before the first start: each a braced
  // component identifier served by `expertLibrary` (a build of the test expert
  // library that reads its script from a file), linked into the installation.
  std::string expertLibrary{};
  std::vector<std::string> experts{};
};

struct ServicePorts {
  uint16_t local = 0;
  uint16_t bootstrap = 0;
  uint16_t remote = 0;
  uint16_t events = 0;
};

// A finished client program: its exit status (128 + signal when killed, -2
// when it ran over its time), standard output and standard error.
struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

class RunningService {
 public:
  // The program's service, started on the first call.
  static RunningService& Get();
  // How this program's service runs: before the first Get() (a static
  // initialiser of the test program).
  static void Configure(const ServiceOptions& options);

  bool running() const { return pid_ > 0; }
  // True when it does not run because this system gives no namespace for it.
  bool skipped() const { return skipped_; }
  // Why it is not running (empty while it runs).
  const std::string& whyNot() const { return whyNot_; }
  const ServicePorts& ports() const { return ports_; }
  // A file of the service's directory (see ServiceOptions::fill).
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // The file the installed expert library reads its steps from.
  std::string expertScript() const;
  // The test-hook file it was last started with.
  const std::string& hooks() const { return hooks_; }
  // The data directory (its settings file), the shared-file directory and the
  // temporary directory the service uses; a client process gets the same.
  std::vector<std::pair<std::string, std::string>> clientEnvironment() const;

  // Stops the service and removes its directory; true when it ended by SIGTERM
  // (also true when it never ran).
  bool stop();
  // Ends the service by SIGTERM, as its operator stops it, keeping its ports and
  // data for relaunch(); true when it ended by that signal.
  bool halt();
  // Ends the service by SIGTERM and starts it again on the same ports and data;
  // with `newIdentity` its jar goes first, so that it comes back as another
  // service. True when it serves again.
  bool restart(bool newIdentity);
  // Stops the service by SIGSTOP and returns once it is stopped, so that a
  // time taken next comes after the last reply it could send; kill() then
  // ends it. False when it does not run or did not stop within a minute.
  bool freeze();
  // Lets a frozen service run again; false when it does not run.
  bool thaw();
  // The service's process (-1 while it does not run).
  int pid() const { return pid_; }
  // Ends the service by SIGKILL, as a crash would; true when it ended by it.
  bool kill();
  // Starts a killed service again on the same ports and data; with
  // `newIdentity` its jar goes first, as for restart.
  bool relaunch(bool newIdentity = false);
  // Ends the service by SIGKILL when it runs (a load held for good never lets
  // SIGTERM end it) and starts it again on the same ports and data with this
  // test-hook file (empty: none); true when it accepts.
  bool relaunchWithHooks(const std::string& hooks);
  // Installs one more data dictionary for the next relaunch of a killed
  // service: the built library linked into the installation's dictionary folder
  // and a registry fragment beside it naming `identifier` (braced). False while
  // the service runs. Cannot be undone: the service's data keeps what it saw.
  bool installDictionary(const std::string& library, const std::string& identifier);
  // Runs another cfxd with `arguments` in this service's installation, with the
  // service's environment changed by `changes` ("@DIR@" stands for the
  // service's directory), until it ends; its output in NAME.out and NAME.err
  // of the test's directory.
  ClientRun runAnother(const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::string>>& changes, const std::string& name) const;
  // The service library this program's service loads.
  static const char* libraryPath();

 private:
  RunningService() = default;
  void start();
  void writeSettings();  // chooses the ports unless they are the built-in ones
  void launch();
  void waitUntilServing();
  void installExperts();

  bool enterOwnNetwork();
  // `text` with "@DIR@" replaced by the service's directory.
  std::string inDirectory(std::string text) const;

  std::string dir_;
  std::string eventNameAppend_;
  std::string hooks_;
  std::vector<std::string> fill_;
  std::vector<std::pair<std::string, std::string>> environment_;  // the service's own
  ServicePorts ports_;
  int pid_ = -1;
  bool skipped_ = false;
  std::string whyNot_;
};

// Starts a client program with the service's client environment, its output in
// "<name>.out" and "<name>.err" of the test's directory; FinishClient waits for it.
// The program (and the service, from the thread that first calls Get()) gets
// SIGTERM when the starting thread ends: start both from the test's own thread.
// FinishClient waits up to `limit`.
int StartClient(const std::string& program, const std::vector<std::string>& arguments, const std::string& name);
// The same as another user (root only): `user` as its user and group, no other
// groups. The service's directories it reads are open to every user as the
// install leaves them; files of the test's directory it writes are the test's
// to give it.
int StartClientAs(uid_t user, const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& name);
ClientRun FinishClient(int pid, const std::string& name, std::chrono::seconds limit = std::chrono::seconds(120));
// The arguments of "unshare" that run `command` (a program and its arguments)
// in a mount namespace of its own whose directory file names `tree`, so that
// libcfx finds libcfxout there; `ns` is a directory of the test's, made if
// absent, for the namespace's own files.
std::vector<std::string> UnshareWithTree(const std::string& ns, const std::string& tree,
                                         const std::vector<std::string>& command);
inline ClientRun RunClient(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& name, std::chrono::seconds limit = std::chrono::seconds(120)) {
  return FinishClient(StartClient(program, arguments, name), name, limit);
}

// A client program's lines by their first word (its call's name), each holding
// the rest of its line.
std::map<std::string, std::string> ClientLines(const std::string& out);

}  // namespace outtest

// Skips the current test (from its body or its fixture's SetUp) when the
// program's service cannot run on this system, printing why; fails it when the
// service did not start.
#define CFX_REQUIRE_RUNNING_SERVICE()                                                                  \
  do {                                                                                                 \
    ::outtest::RunningService& service_ = ::outtest::RunningService::Get();                            \
    if (!service_.running() && service_.skipped()) GTEST_SKIP() << "no cfxd here: " << service_.whyNot(); \
    if (!service_.running()) FAIL() << "cfxd did not start: " << service_.whyNot();                    \
  } while (0)
