// A client process that holds private client configurations as an
// application does, for the tests of what another local user does to the
// machine's semaphores:
//
//   cfxtest_storm_client read TAG COUNT PERIOD_MS EXPECT OUT
//   cfxtest_storm_client churn TAG SECONDS OUT
//
// Each commit adds one device whose product number is TAG << 20 | n: an
// observer is not told the values a change sets, but it is told each device
// added, which holds its own. "read" opens the configuration of the local
// service, registers an observer of its changes, prints "ready TIME" and waits
// for the file OUT.go; then it commits for n = 1..COUNT, one commit every
// PERIOD_MS ("commit VALUE HRESULT TIME"), and stays until it has heard EXPECT
// devices of other readers added (or 120 s passed; then "unheard TIME"):
// "heard VALUE TIME" for every device added, in the order heard, its own
// included; "disconnected TIME" and "connected TIME" as the observer is told
// (a reader cut off for falling behind connects again and reloads, and hears
// nothing of what was committed meanwhile). "churn", for SECONDS, opens the configuration, registers an
// observer, commits, removes the observer and lets the configuration go, again
// and again: "session N HRESULT TIME", the first failure of the round (0 when
// every step succeeded). Readers' TAGs lie below kChurnTags, churning clients'
// from there up. TIME is CLOCK_MONOTONIC in microseconds. Exit status
// 0 when it ran to its end, 2 for bad usage or when the first configuration
// cannot be opened.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/configuration/ClientProcess.h"

namespace {

using outtest::Out;

constexpr uint32_t kProductNumber = 0x58C00010;
constexpr auto kHearingLimit = std::chrono::seconds(120);
constexpr uint32_t kChurnTags = 0x800;

// Writes the product number of every device added and counts those of the
// other readers.
class Hearer final : public outtest::QuietObserver {
 public:
  Hearer(Out& out, uint32_t tag) : out_(out), tag_(tag) {}
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject* object) override {
    uint32_t value = 0;
    if (object == nullptr || FAILED(object->GetU32(kProductNumber, &value))) return S_OK;
    out_.Line("heard", value);
    if (value >> 20 != tag_ && value >> 20 < kChurnTags) {
      const std::lock_guard<std::mutex> hold(lock_);
      ++others_;
      heard_.notify_all();
    }
    return S_OK;
  }
  HRESULT OnDisconnected(IcfxStorage*) override {
    out_.Line("disconnected");
    return S_OK;
  }
  HRESULT OnConnected(IcfxStorage*) override {
    out_.Line("connected");
    return S_OK;
  }

  // Whether `count` changes of other tags were heard within the limit.
  bool WaitForOthers(uint32_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return heard_.wait_for(hold, kHearingLimit, [&] { return others_ >= count; });
  }

 private:
  Out& out_;
  const uint32_t tag_;
  std::mutex lock_;
  std::condition_variable heard_;
  uint32_t others_ = 0;
};

HRESULT CommitDevice(IcfxConfiguration6* configuration, uint32_t value) {
  IcfxObject* device = nullptr;
  HRESULT result = configuration->CreateInstance(outtest::kDeviceClass, 1, &device);
  if (result == S_OK) {
    result = device->SetU32(kProductNumber, value);
    device->Release();
  }
  return result == S_OK ? configuration->Commit(0, nullptr) : result;
}

int Read(uint32_t tag, uint32_t count, uint32_t periodMs, uint32_t expect,
         const std::string& file) {
  Out out(file);
  if (!out.ok()) return 2;
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  if (FAILED(outtest::OpenLocalConfiguration(&made))) return 2;
  IcfxConfiguration6* configuration = made;
  Hearer hearer(out, tag);
  if (made->AddObserver(0xFFFFFFFF, cfxID{}, &hearer) != S_OK) {
    configuration->Release();
    return 2;
  }
  out.Line("ready");
  const std::string go = file + ".go";
  while (::access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (uint32_t n = 1; n <= count; ++n) {
    const uint32_t value = tag << 20 | n;
    out.Line("commit", value, static_cast<uint32_t>(CommitDevice(configuration, value)));
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
  }
  if (!hearer.WaitForOthers(expect)) out.Line("unheard");
  made->RemoveObserver(&hearer, 1);
  configuration->Release();
  return 0;
}

// The first failure of one round of an application's life with the store.
HRESULT Session(uint32_t value, Out& out) {
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  const HRESULT opened = outtest::OpenLocalConfiguration(&made);
  if (FAILED(opened)) return opened;
  IcfxConfiguration6* configuration = made;
  Hearer hearer(out, value >> 20);
  HRESULT result = made->AddObserver(0xFFFFFFFF, cfxID{}, &hearer);
  if (result == S_OK) {
    result = CommitDevice(configuration, value);
    const HRESULT removed = made->RemoveObserver(&hearer, 1);
    if (result == S_OK) result = removed;
  }
  configuration->Release();
  return result;
}

int Churn(uint32_t tag, uint32_t seconds, const std::string& file) {
  Out out(file);
  if (!out.ok()) return 2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (uint32_t n = 1; std::chrono::steady_clock::now() < end; ++n)
    out.Line("session", n, static_cast<uint32_t>(Session(tag << 20 | n, out)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "read" && argc == 7) || (mode == "churn" && argc == 5))) {
    std::fprintf(stderr, "usage: %s read TAG COUNT PERIOD_MS EXPECT OUT | churn TAG SECONDS OUT\n", argv[0]);
    return 2;
  }
  const auto number = [&](int index) { return static_cast<uint32_t>(std::strtoul(argv[index], nullptr, 0)); };
  if (mode == "read") return Read(number(2), number(3), number(4), number(5), argv[6]);
  return Churn(number(2), number(3), argv[4]);
}
