// The allocation sites of the observer manager's requests and of the handle
// wrapper, each request made on a manager of its own: a failed allocation
// answers out-of-memory, hands out no monitor, and leaves no reference taken
// on the party once the manager is gone.
#include <functional>
#include <string>
#include <vector>

#include "source/Common/CcfxObserverManager.h"
#include "tests/source/Common/ObserverFakes.h"
#include "tests/source/Common/TestPointSites.h"

namespace cfxtest {

namespace {

using XMonitor = CcfxObserverManager::XMonitor;

XMonitor* const kUntouched = reinterpret_cast<XMonitor*>(0x10);

// Runs one request, waits on its monitor when one came back, destroys the
// manager and tells the result, the monitor and the party's references.
template <typename Party>
std::string Request(const std::function<HRESULT(CcfxObserverManager&, Party&, XMonitor**)>& request) {
  CallLog log;
  Party party("P", log);
  XMonitor* monitor = kUntouched;
  std::string summary;
  {
    CcfxObserverManager manager;
    const HRESULT result = request(manager, party, &monitor);
    summary = HexResult(result) + (monitor == nullptr ? " null" : monitor == kUntouched ? " untouched" : " monitor");
    if (monitor != nullptr && monitor != kUntouched) {
      monitor->Wait(0);
      delete monitor;
    }
  }
  return summary + " refs " + std::to_string(party.references());
}

}  // namespace

std::vector<TestPointSite> ObserverSites() {
  return {
      {"add observer",
       [] {
         return Request<FakeObserver>([](CcfxObserverManager& manager, FakeObserver& observer, XMonitor** monitor) {
           return manager.AddObserver(0, kCfxNilID, &observer, monitor);
         });
       },
       "0 monitor refs 0", "8007000e null refs 0"},
      {"remove observer",
       [] {
         return Request<FakeObserver>([](CcfxObserverManager& manager, FakeObserver& observer, XMonitor** monitor) {
           return manager.RemoveObserver(&observer, monitor, true);
         });
       },
       "0 monitor refs 0", "8007000e null refs 0"},
      {"add notifier",
       [] {
         return Request<FakeNotifier>([](CcfxObserverManager& manager, FakeNotifier& notifier, XMonitor** monitor) {
           return manager.AddNotifier(&notifier, monitor);
         });
       },
       "0 monitor refs 0", "8007000e null refs 0"},
      {"remove notifier",
       [] {
         return Request<FakeNotifier>([](CcfxObserverManager& manager, FakeNotifier& notifier, XMonitor** monitor) {
           return manager.RemoveNotifier(&notifier, monitor);
         });
       },
       "0 monitor refs 0", "8007000e null refs 0"},
  };
}

}  // namespace cfxtest
