#pragma once
// Another process of the running benchmark, in a role of its own: this program
// exec'd again with the role's environment variable naming the two pipe ends
// it talks over ("<in> <out>"). Used where a peer must run in a process apart
// (its own in-process storage, its own client library state).
//
// Invariant: the pipe ends the side does not use are closed on exec, so that
// a service started later never holds them open and each end sees the other go.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"

namespace cfxbench {

// Forks and execs the side; false when the pipes could not be made. Given
// `data`, the side gets that data directory and, in a mount namespace of its
// own, the /var/local `freshVarLocal` mounts. `to` and `from` are this
// process's ends.
inline bool StartSide(const char* role, const std::string& data, bool (*freshVarLocal)(), pid_t& pid, int& to,
                      int& from) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return false;
  const std::string fds = std::to_string(down[0]) + " " + std::to_string(up[1]);
  if (!data.empty()) std::filesystem::create_directories(data + "cfx/Data");
  pid = ::fork();
  if (pid == 0) {
    if (::fcntl(down[0], F_SETFD, 0) != 0 || ::fcntl(up[1], F_SETFD, 0) != 0) ::_exit(127);
    if (!data.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || !freshVarLocal()) ::_exit(127);
      ::setenv("ZKPUBAPPDATADIR", data.c_str(), 1);
    }
    ::setenv(role, fds.c_str(), 1);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) ::_exit(127);
    char* argv[] = {self, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  to = down[1];
  from = up[0];
  return true;
}

using GetConfigurationEx = HRESULT (*)(cfxStartupOptions*, IcfxConfiguration**);

// The default storage through the entry library's "cfxGetConfigurationEx", asking
// for the in-process library; the side exits when it cannot.
inline IcfxConfiguration* OpenInProcessOrExit(GetConfigurationEx get) {
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  options.implementationName = const_cast<wchar_t*>(L"cfxin");
  IcfxConfiguration* configuration = nullptr;
  if (get(&options, &configuration) != S_OK) std::_Exit(1);
  return configuration;
}

// The same through the entry library at that path, as the in-process side of a
// pair opens it.
inline IcfxConfiguration* OpenInProcessOrExit(const char* entryLibrary) {
  void* entry = ::dlopen(entryLibrary, RTLD_NOW | RTLD_LOCAL);
  auto get = entry != nullptr ? reinterpret_cast<GetConfigurationEx>(::dlsym(entry, "cfxGetConfigurationEx"))
                              : nullptr;
  if (get == nullptr) std::_Exit(1);
  return OpenInProcessOrExit(get);
}

// Waits for the side's ready byte (1); false when it never came.
inline bool SideReady(int from) {
  char ready = 0;
  return ::read(from, &ready, 1) == 1 && ready == 1;
}

}  // namespace cfxbench
