/*
 * Sets up a directory with the service's libraries, starts cfxd on a free port, and drives the
 * example client against it. EnterServiceInstallation() comes first, as it makes the links. The
 * RootsService constructor then writes the settings and starts the process, and serving() polls
 * until the port is open. ClientHearsAnother() needs a service that is already serving. Each
 * process writes into NAME.out and NAME.err, which are also how the code follows a client's
 * progress.
 */
#include "tests/source/Utilities/RootsService.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace utiltest {

namespace {

namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(60);

// Set by the constructor and polled by serving(), so it belongs to the RootsService built last.
uint16_t g_port = 0;

void Link(const std::string& file, const std::string& link) {
  // create_symlink fails on an existing path, so an earlier link goes first; removing an absent
  // one is no error.
  fs::remove(link);
  fs::create_symlink(file, link);
}

// Starts the program; its output in NAME.out and NAME.err of the test's directory.
pid_t Start(const std::vector<std::string>& command, const std::string& name) {
  return zk::qal::osdep::test::StartProgram(command, cfxtest::PathOf(name + ".out"), cfxtest::PathOf(name + ".err"));
}

std::string Output(const std::string& name) {
  return cfxtest::ReadBytes(cfxtest::PathOf(name + ".out")) + cfxtest::ReadBytes(cfxtest::PathOf(name + ".err"));
}

}  // namespace

bool EnterServiceInstallation() {
  if (!cfxtest::EnterTestInstallation()) return false;
  const std::string dir = cfxtest::TestDir();
  Link(CFX_SVR_LIBRARY, dir + "/libcfxsvr.so");
  Link(CFX_IN_LIBRARY, dir + "/libcfxin.so");
  Link(CFX_OUT_LIBRARY, dir + "/libcfxout.so");
  // These two keep their own file names, while the libraries above get fixed ones.
  for (const char* file : {CFX_DB_LIBRARY, CFX_UTILS_LIBRARY}) Link(file, dir + "/" + fs::path(file).filename().string());
  fs::create_directories(dir + "/DataDictionaries");
  Link(CFX_DD_LIBRARY, dir + "/DataDictionaries/libcfxdd.so");
  // Unexpected events and failures traced (to standard output), so that a
  // failed case shows what the service met.
  cfxtest::WriteBytes(dir + "/cfxtrace.txt", "3 0\n");
  return true;
}

RootsService::RootsService(const std::string& dataFolder) {
  g_port = svrtest::FreePort();
  fs::create_directories(dataFolder + "cfx/Data");
  // The settings must be on disk before cfxd starts below, since they carry its port.
  cfxtest::WriteBytes(dataFolder + "cfx/Data/tessel.ini",
                      "[STORAGE]\nRemoteServerEnabled3 = 0\nLocalServerEndpoint3 = " + std::to_string(g_port) + "\n");
  pid_ = Start({CFX_CFXD}, "cfxd");
}

RootsService::~RootsService() {
  // Once serving() has seen the process end, there is nothing left to signal or wait for.
  if (ended_) return;
  ::kill(pid_, SIGTERM);
  zk::qal::osdep::test::WaitFor(pid_, kLimit);
}

// Looks every 20 ms. A timeout also gives false but leaves ended_ unset, so the destructor still
// stops the process.
bool RootsService::serving() {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (svrtest::ListensOn(pid_, g_port)) return true;
    if (zk::qal::osdep::test::HasEnded(pid_, status)) {
      ended_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string RootsService::said() const { return Output("cfxd"); }

std::string ClientHearsAnother() {
  const pid_t watcher = Start({CFX_EXAMPLE_CLIENT}, "watcher");
  const auto end = std::chrono::steady_clock::now() + kLimit;
  int status = -1;
  bool ended = false;
  std::string out;
  // The output is read before `ended` is tested, so text printed just before an exit still reaches
  // `out`.
  while ((out = cfxtest::ReadBytes(cfxtest::PathOf("watcher.out"))).find("waiting") == std::string::npos &&
         !ended && std::chrono::steady_clock::now() < end) {
    ended = zk::qal::osdep::test::HasEnded(watcher, status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const size_t at = out.find("committed ");
  // A watcher that ended by itself counts as a failure even if it printed both words, as nobody is
  // left to hear the change.
  if (ended || at == std::string::npos) {
    if (!ended) {
      ::kill(watcher, SIGKILL);
      zk::qal::osdep::test::WaitFor(watcher);
    }
    return "the watcher did not commit and wait: " + Output("watcher");
  }
  // Skips the 10 characters of "committed " and takes the next 38 as the device given to the
  // setter.
  const std::string device = out.substr(at + 10, 38);
  const int set = zk::qal::osdep::test::WaitFor(Start({CFX_EXAMPLE_CLIENT, "set", device, "7001"}, "setter"), kLimit);
  status = zk::qal::osdep::test::WaitFor(watcher, kLimit);
  // Read again, because the earlier copy dates from before the setter ran.
  out = cfxtest::ReadBytes(cfxtest::PathOf("watcher.out"));
  if (set == 0 && status == 0 && out.find("heard " + device + " \"Oscilloscope\" product 7001") != std::string::npos)
    return "";
  return "setter (" + std::to_string(set) + "): " + Output("setter") + "\nwatcher (" + std::to_string(status) +
         "): " + Output("watcher");
}

}  // namespace utiltest
