#pragma once
// The resource experts the test installs in the program's cfxd (one copy of the
// test expert library serving three components) and the steps it gives them
// through the library's script file (ScriptFile.h).
#include <fstream>
#include <string>

#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/configuration/ObserverRecorder.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {

inline constexpr cfxID kAddingExpert = {0xe0e20001, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
inline constexpr cfxID kFailingExpert = {0xe0e20002, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
inline constexpr cfxID kPastDueExpert = {0xe0e20003, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};

// Before the program's first RunningService::Get().
inline void ConfigureServiceExperts(ServiceOptions options = {}) {
  options.expertLibrary = CFX_SERVICE_EXPERT;
  options.experts = {Braced(kAddingExpert), Braced(kFailingExpert), Braced(kPastDueExpert)};
  RunningService::Configure(options);
}

// The steps of the running service's experts from now on: the adding one
// makes a device on each call, the failing one refuses, the past-due one sleeps
// `pastDueMs` in its first call. Until then every expert answers S_OK and
// changes nothing (the service's start-up run meets them so).
inline void ScriptServiceExperts(unsigned pastDueMs) {
  std::ofstream(RunningService::Get().expertScript(), std::ios::trunc)
      << Braced(kAddingExpert) << " Synchronize add " << Braced(kDeviceClass) << "\n"
      << Braced(kFailingExpert) << " Synchronize answer 0x80070005\n"
      << Braced(kPastDueExpert) << " Synchronize sleep " << pastDueMs << "\n";
}

}  // namespace outtest
