/*
 * Runs one cfxd for the whole test program, in a temporary directory and a private mount
 * namespace, and starts client programs against it. Configure must come before the first Get,
 * which builds the directory, writes the settings, launches the process and waits until it serves.
 * The methods share `pid_`, above zero while there is a process to signal and -1 once it is
 * reaped, and `dir_`, empty after stop(). A service that does not come up is mostly reported
 * through `whyNot_` and `skipped_`, not by an exception. When the tests are over, a gtest
 * environment stops the service and deletes the directory.
 */
#include "tests/source/Servers/Out/Client/RunningService.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rpc/Rpc.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/LeftSemaphores.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/rpc/LocatorStandIn.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace outtest {

namespace {

namespace fs = std::filesystem;
using zk::qal::osdep::test::HasEnded;
using zk::qal::osdep::test::WaitFor;

// Run by unshare in the new mount namespace, before cfxd replaces it. The marker
// file tells a namespace that could not be made from a service that would not start.
constexpr char kEnterInstallation[] =
    "set -e\n"
    "ns=\"$1/ns\"\n"
    "mount -t tmpfs -o size=1m tmpfs \"$ns\"\n"
    "mkdir \"$ns/upper\" \"$ns/work\"\n"
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$ns/upper,workdir=$ns/work\" /etc\n"
    "mkdir -p /etc/torvane/cfx\n"
    "printf '%s\\n' \"$1\" > /etc/torvane/cfx/cfx.dir\n"
    "mount -t tmpfs -o size=1m tmpfs /var/local\n"
    ": > \"$1/namespace-made\"\n"
    "service=\"$2\"\n"
    "shift 2\n"
    "if [ $# -gt 0 ]; then \"$@\"; fi\n"
    "if [ -n \"${CFX_SERVICE_PRELOAD:-}\" ]; then export LD_PRELOAD=\"$CFX_SERVICE_PRELOAD\"; fi\n"
    "exec \"$service\"\n";

// create_symlink fails on a name that is taken, so an older link goes first; removing a missing
// one is no error.
void Link(const std::string& file, const std::string& link) {
  fs::remove(link);
  fs::create_symlink(file, link);
}

using Environment = std::vector<std::pair<std::string, std::string>>;
using zk::qal::osdep::test::StartProgram;

// Stops the service when the program ends; its end by SIGTERM is checked there.
RunningService* g_service = nullptr;  // once started
// Built on first use: programs configure it from their static initialisers.
ServiceOptions& Options() {
  static ServiceOptions options;
  return options;
}

class StopAtEnd : public testing::Environment {
 public:
  // A program that did not call Get has nothing to stop. stop() also answers true when no process
  // is left, so a failed start is not reported here a second time.
  void TearDown() override {
    if (g_service != nullptr) {
      EXPECT_TRUE(g_service->stop()) << "cfxd did not end by SIGTERM";
    }
  }
};
// gtest owns the object from here on. Registering it in a static initialiser puts it in place
// before the tests run.
[[maybe_unused]] testing::Environment* const g_stopAtEnd = testing::AddGlobalTestEnvironment(new StopAtEnd);

constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr int kPortAttempts = 5;
// A start that fills the storage first (100,000 objects under the sanitizers
// take minutes) waits longer.
constexpr auto kFilledStartLimit = std::chrono::seconds(900);

}  // namespace

// `g_service` is set before start() runs, so the options can't change while a start reads them,
// nor later, when expertScript() still uses them.
void RunningService::Configure(const ServiceOptions& options) {
  if (g_service != nullptr) throw std::logic_error("the service runs already");
  Options() = options;
}

RunningService& RunningService::Get() {
  static RunningService* service = [] {
    // Set before start(), so that StopAtEnd still finds the instance and removes its directory if
    // the start throws.
    g_service = new RunningService;
    g_service->start();
    return g_service;
  }();
  return *service;
}

std::vector<std::pair<std::string, std::string>> RunningService::clientEnvironment() const {
  // launch() gives the service the same values, so that it and its clients meet in one shared
  // directory.
  return {{"ZKPUBAPPDATADIR", dir_ + "/data/"}, {"ZKQALTMPSHAREDFILEDIR", dir_ + "/shared"}, {"TMPDIR", dir_ + "/tmp"}};
}

void RunningService::start() {
  const char* root = std::getenv("CFX_TEST_ROOT");
  std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/cfxd.XXXXXX";
  // mkdtemp writes the final name into `pattern` itself, in place of the X's.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  for (const char* sub : {"/data/cfx/Data", "/shared/mutex", "/shared/namedEvent", "/tmp", "/ns", "/DataDictionaries"})
    fs::create_directories(dir_ + sub);
  // The modes the install gives the shared levels, so that clients of other
  // users (StartClientAs) reach them as on a real machine.
  for (const char* sub : {"/shared", "/shared/mutex", "/shared/namedEvent", "/tmp"})
    fs::permissions(dir_ + sub, fs::perms::all | fs::perms::sticky_bit);
  // mkdtemp leaves the directory open to its owner alone; other users need read and search rights
  // to get to the levels below.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // These two get fixed names whatever the built files are called; the next two keep their own.
  Link(CFX_SVR_LIBRARY, dir_ + "/libcfxsvr.so");
  Link(CFX_IN_LIBRARY, dir_ + "/libcfxin.so");
  for (const char* file : {CFX_DB_LIBRARY, CFX_UTILS_LIBRARY})
    Link(file, dir_ + "/" + fs::path(file).filename().string());
  Link(CFX_DD_LIBRARY, dir_ + "/DataDictionaries/libcfxdd.so");
  // Needs `dir_` set and no process running, or installDictionary refuses.
  for (const auto& [library, identifier] : Options().dictionaries) installDictionary(library, identifier);
  installExperts();

  // The process ID keeps the name apart from those of other test programs running now; stop()
  // builds the name of the shared memory file to delete from it.
  eventNameAppend_ = "F" + std::to_string(::getpid());
  hooks_ = Options().hooks;
  // @DIR@ can be replaced only now that the directory has its name.
  for (const std::string& argument : Options().fill) fill_.push_back(inDirectory(argument));
  for (const auto& [name, value] : Options().environment) environment_.emplace_back(name, inDirectory(value));
  // Passed under a name of its own so that unshare, the shell and the mount commands run without
  // the library; the script turns it into LD_PRELOAD just before the service's exec.
  if (!Options().preload.empty()) environment_.emplace_back("CFX_SERVICE_PRELOAD", Options().preload);
  // The child inherits the network namespace, so it must be entered before launch(). On failure
  // nothing is started and `skipped_` is set.
  if (Options().builtInPorts && !enterOwnNetwork()) return;
  // A free port can be taken by another test's service before this one binds
  // it: the start is then made again on other ports.
  for (int attempt = 1;; ++attempt) {
    writeSettings();
    launch();
    // Only a port conflict is worth another try. The two phrases are looked for in the service's
    // own output, which waitUntilServing puts into `whyNot_`. Built-in ports would be the same
    // again, and the fifth failure keeps its reason.
    if (running() || Options().builtInPorts || attempt == kPortAttempts ||
        (whyNot_.find("cannot listen on") == std::string::npos && whyNot_.find("change port") == std::string::npos))
      return;
    // Must be empty for the next try, as waitUntilServing fills in a general reason only when
    // there is none.
    whyNot_.clear();
  }
}

void RunningService::writeSettings() {
  std::string settings = "[STORAGE]\nEventNameAppend3 = " + eventNameAppend_ + "\nRemoteServerEnabled3 = " +
                         (Options().remoteAccess ? "1" : "0") + "\n";
  if (Options().builtInPorts) {
    // The settings name no ports in this case; the numbers are kept here because waitUntilServing
    // needs the local one.
    ports_ = {61900, 62602, 51700, 57616};
  } else {
    ports_ = {svrtest::FreePort(), svrtest::FreePort(), svrtest::FreePort(), svrtest::FreePort()};
    settings += "LocalServerEndpoint3 = " + std::to_string(ports_.local) +
                "\nBootstrapEndpoint3 = " + std::to_string(ports_.bootstrap) +
                "\nRemoteServerEndpoint3 = " + std::to_string(ports_.remote) +
                "\nRemoteEventPort3 = " + std::to_string(ports_.events) + "\n";
  }
  cfxtest::WriteBytes(dir_ + "/data/cfx/Data/tessel.ini", settings);
}

void RunningService::launch() {
  std::error_code ignored;
  // A file left by an earlier launch would otherwise still apply when `hooks_` is now empty.
  fs::remove(dir_ + "/CFXHooks.ini", ignored);
  if (!hooks_.empty()) cfxtest::WriteBytes(dir_ + "/CFXHooks.ini", hooks_);
  // After the script, "sh" becomes $0, the directory $1 and the service $2. What follows is the
  // fill command, which the script runs before the service. unshare and the shell replace
  // themselves by exec, so `pid_` names the service and signals reach it.
  std::vector<std::string> arguments = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                        kEnterInstallation, "sh", dir_, CFX_CFXD};
  arguments.insert(arguments.end(), fill_.begin(), fill_.end());
  Environment environment = clientEnvironment();
  environment.insert(environment.end(), environment_.begin(), environment_.end());
  pid_ = StartProgram(arguments, dir_ + "/cfxd.out", dir_ + "/cfxd.err", environment);
  waitUntilServing();
}

// The service and every client process share it; this process's other threads
// (none while tests start) would stay outside.
std::string RunningService::inDirectory(std::string text) const {
  // Each round searches from the start, so the directory's own name must not hold the marker. With
  // /tmp/x, "@DIR@/a:@DIR@/b" becomes "/tmp/x/a:/tmp/x/b".
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@")) text.replace(at, 5, dir_);
  return text;
}

bool RunningService::enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) == 0 && rpctest::LoopbackUp()) return true;
  skipped_ = true;
  whyNot_ = std::string("no network namespace for the built-in ports (needs root and unshare): ") +
            std::strerror(errno);
  return false;
}

// cfxd gives no readiness signal of its own: it serves once it listens on its
// local endpoint (itself, not another test's service on a port both picked)
// and a client's context is made (not "retry" while the storage loads).
void RunningService::waitUntilServing() {
  // One deadline covers both waits, for the endpoint and for the first context.
  const auto end = std::chrono::steady_clock::now() + (fill_.empty() ? kStartLimit : kFilledStartLimit);
  int status = 0;
  // Once the process is found ended it is reaped, so `pid_` is cleared to keep later calls from
  // signalling a number that may be in use again. Without the marker file the script failed before
  // the service's turn, which counts as a skip.
  const auto ended = [&] {
    if (!HasEnded(pid_, status)) return false;
    pid_ = -1;
    skipped_ = !fs::exists(dir_ + "/namespace-made");
    whyNot_ = (skipped_ ? "no private mount namespace for /etc and /var/local (needs root, unshare and overlay): "
                        : "it ended with status " + std::to_string(status) + ": ") +
              cfxtest::ReadBytes(dir_ + "/cfxd.err");
    return true;
  };
  while (!svrtest::ListensOn(pid_, ports_.local)) {
    if (ended()) return;
    if (std::chrono::steady_clock::now() > end) {
      // The reason is set before stop(), which ends the process and deletes the directory.
      whyNot_ = "it did not listen on its local endpoint in time";
      stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // With hooks, a service that listens counts as started; no context is tried.
  if (!hooks_.empty()) return;  // its load may be held
  RPC_BINDING_HANDLE binding = nullptr;
  const std::string text = "ncalrpc:127.0.0.1[" + std::to_string(ports_.local) + "]";
  if (RpcBindingFromStringBinding(text.c_str(), &binding) != RPC_S_OK) throw std::runtime_error("no binding");
  HRESULT made = CFX_E_RETRY;
  // A refused create still answers a handle value (the service's preset): one record serves every try.
  NDR_CCONTEXT context = nullptr;
  // Only CFX_E_RETRY repeats the call. If the process ends meanwhile, ended() has stored the
  // reason and cleared `pid_`, so the failure block below is passed over.
  while (made == CFX_E_RETRY && !ended() && std::chrono::steady_clock::now() < end) {
    uint32_t version = 0;
    try {
      made = cfxRpcServerCreate(binding, L"{fixture}", 0, 0x40000, &version, &context);
      // The context was only a probe, so it is given back at once.
      if (made == S_OK) (void)cfxRpcServerDestroy(binding, &context);
    } catch (const RpcStatusError& error) {
      // E_FAIL ends the loop, and the reason set here is kept by the empty() test below.
      whyNot_ = "the first client's create raised " + std::to_string(error.status);
      made = E_FAIL;
    }
    if (made == CFX_E_RETRY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::free(context);
  RpcBindingFree(&binding);
  if (made != S_OK && pid_ > 0) {
    if (whyNot_.empty()) whyNot_ = "the first client's create answered " + std::to_string(made);
    // What the service printed names the cause of a next such failure.
    for (const char* file : {"/cfxd.out", "/cfxd.err"}) {
      // Read before stop() deletes the files. Only the last 4000 characters are kept: of 10000,
      // those from 6000 on. `file + 1` drops the leading slash.
      const std::string said = cfxtest::ReadBytes(dir_ + file);
      whyNot_ += std::string("\n") + (file + 1) + ": " + said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    }
    stop();
  }
}

// Final: it deletes the directory with the storage, after which the service can't be launched
// again. The answer is false only if a process was there and ended otherwise than by SIGTERM.
bool RunningService::stop() {
  bool byTerm = true;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const int status = WaitFor(pid_, std::chrono::seconds(60));
    // A death by signal is reported as 128 plus its number, so SIGTERM (15) gives 143; a service
    // that catches the signal and exits with 0 would not count.
    byTerm = status == 128 + SIGTERM;
    if (!byTerm)
      std::printf("cfxd ended with status %d: %s\n", status, cfxtest::ReadBytes(dir_ + "/cfxd.err").c_str());
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    // Nothing finds the sets its files name once they are gone.
    cfxtest::RemoveSemaphoreSetsLeftIn(dir_ + "/shared");
    fs::remove_all(dir_, ignored);
    fs::remove("/tmp/CFX:EventSharedMemory" + eventNameAppend_, ignored);
    // An empty name makes a second stop() do nothing, and relaunchWithHooks and installDictionary
    // refuse.
    dir_.clear();
  }
  return byTerm;
}

// Unlike stop(), it keeps the directory, so that relaunch() finds the same storage, settings and
// ports. A frozen service must be thawed first: SIGTERM stays pending while a process is stopped.
bool RunningService::halt() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  const int status = WaitFor(pid_, std::chrono::seconds(60));
  pid_ = -1;
  return status == 128 + SIGTERM;
}

// If the service did not end by SIGTERM, it is not launched again.
bool RunningService::restart(bool newIdentity) { return halt() && relaunch(newIdentity); }

bool RunningService::freeze() {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
  // The stop is reported once every thread of it has stopped.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    int status = 0;
    // WUNTRACED reports a stop as well as an end, and a reported stop does not reap the process.
    // WNOHANG returns at once, so that the deadline can be checked.
    const pid_t found = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
    if (found == pid_) {
      if (WIFSTOPPED(status)) return true;
      pid_ = -1;  // it ended meanwhile, and is reaped
      return false;
    }
    if (found < 0 || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RunningService::thaw() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

// SIGKILL also ends a frozen service. The expected status is 137, 128 plus 9.
bool RunningService::kill() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  const int status = WaitFor(pid_, std::chrono::seconds(60));
  pid_ = -1;
  return status == 128 + SIGKILL;
}

bool RunningService::relaunch(bool newIdentity) {
  if (pid_ > 0) return false;
  // Deletes the files under /data whose names begin with "cfxjar." and leaves the rest of the
  // storage. The test above makes sure that no service is using them.
  if (newIdentity) {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/data", ignored))
      if (entry.path().filename().string().starts_with("cfxjar.")) fs::remove(entry.path(), ignored);
  }
  launch();
  return running();
}

// Ends a running service by SIGKILL, without waiting for an orderly shutdown. With non-empty hooks
// it returns as soon as the new one listens, so its load may still be going on.
bool RunningService::relaunchWithHooks(const std::string& hooks) {
  if (dir_.empty()) return false;
  if (pid_ > 0 && !kill()) return false;
  hooks_ = hooks;
  launch();
  return running();
}

// For /x/libfoo.so, it links DataDictionaries/libfoo.so and writes libfoo.cfr beside it, with
// libfoo as the component's name. It refuses while a service runs.
bool RunningService::installDictionary(const std::string& library, const std::string& identifier) {
  if (dir_.empty() || pid_ > 0) return false;
  const std::string name = fs::path(library).stem().string();
  const std::string installed = dir_ + "/DataDictionaries/" + fs::path(library).filename().string();
  Link(library, installed);
  cfxtest::WriteBytes(dir_ + "/DataDictionaries/" + name + ".cfr",
                      "[TESSELComponents]\n" + name + " = \"" + name + "\"\n[" + name + "]\nIdentifier = \"" +
                          identifier + "\"\nFileName = \"" + installed + "\"\nSchemaVersion = 1\n");
  return true;
}

void RunningService::installExperts() {
  if (Options().experts.empty()) return;
  fs::create_directories(dir_ + "/Experts");
  const std::string installed = dir_ + "/Experts/" + fs::path(Options().expertLibrary).filename().string();
  Link(Options().expertLibrary, installed);
  // All experts share the one linked library; each gets a registry fragment of its own, numbered
  // from 0: two identifiers give cfxtest_expert0.cfr and cfxtest_expert1.cfr.
  for (size_t i = 0; i < Options().experts.size(); ++i) {
    const std::string name = "cfxtest_expert" + std::to_string(i);
    cfxtest::WriteBytes(dir_ + "/Experts/" + name + ".cfr",
                        "[TESSELComponents]\n" + name + " = \"" + name + "\"\n[" + name + "]\nIdentifier = \"" +
                            Options().experts[i] + "\"\nFileName = \"" + installed + "\"\nPnP = \"usb\"\n");
  }
}

std::string RunningService::expertScript() const {
  // Lies beside the installed link, not the built library: libe.so gives Experts/libe.so.script.
  return dir_ + "/Experts/" + fs::path(Options().expertLibrary).filename().string() + ".script";
}

// Starts a further cfxd over the same installation, in its own mount namespace, and waits up to
// 120 seconds for its end. `pid_` is left alone, and `fill_` is not passed, so the storage is not
// filled again.
ClientRun RunningService::runAnother(const std::vector<std::string>& arguments, const Environment& changes,
                                      const std::string& name) const {
  // The installation's script runs the service without arguments: a script of
  // the test's passes them on.
  std::string line = std::string("#!/bin/sh\nexec '") + CFX_CFXD + "'";
  // Single quotes keep the shell from changing spaces or $ in an argument; the argument itself
  // must not contain one.
  for (const std::string& argument : arguments) line += " '" + argument + "'";
  const std::string wrapper = cfxtest::PathOf(name + ".sh");
  cfxtest::WriteBytes(wrapper, line + "\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                            kEnterInstallation, "sh", dir_, wrapper};
  Environment environment = clientEnvironment();
  environment.insert(environment.end(), environment_.begin(), environment_.end());
  for (const auto& [variable, value] : changes) {
    // The old entry is erased first so that a changed variable appears just once.
    std::erase_if(environment, [&](const auto& entry) { return entry.first == variable; });
    environment.emplace_back(variable, inDirectory(value));
  }
  const pid_t pid = StartProgram(command, cfxtest::PathOf(name + ".out"), cfxtest::PathOf(name + ".err"), environment);
  ClientRun run;
  run.status = WaitFor(pid, std::chrono::seconds(120));
  run.out = cfxtest::ReadBytes(cfxtest::PathOf(name + ".out"));
  run.err = cfxtest::ReadBytes(cfxtest::PathOf(name + ".err"));
  return run;
}

const char* RunningService::libraryPath() { return CFX_SVR_LIBRARY; }

// Gives the arguments for unshare, without the program's own name. `ns` is a directory to hold the
// overlay's upper layer, created if missing, and `tree` is the path written to cfx.dir. Unlike the
// service's script, it leaves /var/local as it is.
std::vector<std::string> UnshareWithTree(const std::string& ns, const std::string& tree,
                                         const std::vector<std::string>& command) {
  static const std::string kEnter =
      "set -e\n"
      "ns=\"$1\"\n"
      "mkdir -p \"$ns\"\n"
      "mount -t tmpfs -o size=1m tmpfs \"$ns\"\n"
      "mkdir \"$ns/upper\" \"$ns/work\"\n"
      "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$ns/upper,workdir=$ns/work\" /etc\n"
      "mkdir -p /etc/torvane/cfx\n"
      "printf '%s\\n' \"$2\" > /etc/torvane/cfx/cfx.dir\n"
      "shift 2\n"
      "exec \"$@\"\n";
  std::vector<std::string> all = {"--mount", "--propagation", "private", "/bin/sh", "-c", kEnter, "sh", ns, tree};
  all.insert(all.end(), command.begin(), command.end());
  return all;
}

// The first call starts the service through Get(). The output goes to files named after `name`, so
// clients running together need different names, and FinishClient must get the same one.
int StartClient(const std::string& program, const std::vector<std::string>& arguments, const std::string& name) {
  std::vector<std::string> all = arguments;
  all.insert(all.begin(), program);
  return StartProgram(all, cfxtest::PathOf(name + ".out"), cfxtest::PathOf(name + ".err"),
                RunningService::Get().clientEnvironment());
}

// Needs the right to change user. The open modes that start() sets on the shared directories let
// such a client in.
int StartClientAs(uid_t user, const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& name) {
  std::vector<std::string> all = arguments;
  all.insert(all.begin(), program);
  return StartProgram(all, cfxtest::PathOf(name + ".out"), cfxtest::PathOf(name + ".err"),
                RunningService::Get().clientEnvironment(), user);
}

// The files are read only after the wait, when a client that has ended has written all its output.
ClientRun FinishClient(int pid, const std::string& name, std::chrono::seconds limit) {
  ClientRun run;
  run.status = WaitFor(pid, limit);
  run.out = cfxtest::ReadBytes(cfxtest::PathOf(name + ".out"));
  run.err = cfxtest::ReadBytes(cfxtest::PathOf(name + ".err"));
  return run;
}

// Splits at the first space: "id 12 34" gives "id" the value "12 34", and a line without a space
// gets an empty value. A repeated key keeps its last line.
std::map<std::string, std::string> ClientLines(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return lines;
}

}  // namespace outtest
