#pragma once
// A cfxd of a benchmark's own, started in the installation the benchmark has
// entered: the settings name a free port and event names of this process, and
// the start waits until the service accepts there. A target that includes this
// is given CFX_CFXD in bench/CMakeLists.txt.
//
// Invariant: a started service is stopped (and its event memory removed) by
// StopService with the same tag, so no cfxd outlives the benchmark.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "bench/Placement.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace cfxbench {

// Writes the settings under `directory`'s data folder (their event names end
// in `tag` and this process's id), forks and execs cfxd, and waits up to a
// minute for it to accept; its process id, or -1 when the fork failed. A
// service that never accepts is left for the benchmark's first call to find.
inline pid_t StartService(const std::string& directory, char tag) {
  const uint16_t port = svrtest::FreePort();
  std::ofstream(directory + "/data/cfx/Data/tessel.ini")
      << "[STORAGE]\nLocalServerEndpoint3 = " << port << "\nEventNameAppend3 = " << tag << ::getpid() << "\n";
  const pid_t service = ::fork();
  if (service == 0) {
    PlaceServerSide();
    char program[] = CFX_CFXD;
    char* argv[] = {program, nullptr};
    ::execv(program, argv);
    ::_exit(127);
  }
  if (service < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!svrtest::Accepts("127.0.0.1", port) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return service;
}

// Ends a service StartService gave (none when `service` is not positive).
inline void StopService(pid_t service, char tag) {
  if (service > 0) {
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove("/tmp/CFX:EventSharedMemory" + std::string(1, tag) + std::to_string(::getpid()), ignored);
}

}  // namespace cfxbench
