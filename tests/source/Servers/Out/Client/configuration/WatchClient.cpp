// A client process that holds a private client configuration as an
// application does, watches its connection and keeps committing:
//
//   cfxtest_watch_client OBJECT PERIOD_MS OUT
//
// It opens the configuration of the local service, registers an observer of
// its changes and of its connection, prints "ready TIME", then every PERIOD_MS
// sets the product number of the device OBJECT (a braced GUID) to its process
// ID and commits it: "commit HRESULT TIME". The observer prints
// "disconnected TIME" and "connected TIME" as it is told. It never reconnects
// by itself; it ends when the file OUT.stop exists. TIME is CLOCK_MONOTONIC in
// microseconds. Exit status 0 when it ran to its end, 2 for bad usage or when
// the configuration cannot be opened.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "source/Common/cfxGuidText.h"
#include "tests/source/Servers/Out/Client/configuration/ClientProcess.h"

namespace {

using outtest::Out;

constexpr uint32_t kProductNumber = 0x58C00010;

// Told of every change and of the connection; writes the connection's news.
class Watcher final : public outtest::QuietObserver {
 public:
  explicit Watcher(Out& out) : out_(out) {}
  HRESULT OnDisconnected(IcfxStorage*) override {
    out_.Line("disconnected");
    return S_OK;
  }
  HRESULT OnConnected(IcfxStorage*) override {
    out_.Line("connected");
    return S_OK;
  }

 private:
  Out& out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OBJECT PERIOD_MS OUT\n", argv[0]);
    return 2;
  }
  const std::string text = argv[1];
  const std::wstring wide(text.begin(), text.end());
  cfxID object{};
  if (FAILED(cfxParseGuid(wide.c_str(), &object))) return 2;
  const auto period = std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10));
  const std::string stop = std::string(argv[3]) + ".stop";
  Out out(argv[3]);
  if (!out.ok()) return 2;

  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  const HRESULT opened = outtest::OpenLocalConfiguration(&made);
  if (FAILED(opened)) {
    std::fprintf(stderr, "open 0x%08x\n", static_cast<unsigned>(opened));
    return 2;
  }
  IcfxConfiguration6* configuration = made;
  Watcher watcher(out);
  if (made->AddObserver(0xFFFFFFFF, cfxID{}, static_cast<IcfxStorageObserver*>(&watcher)) != S_OK) return 2;
  out.Line("ready");
  while (::access(stop.c_str(), F_OK) != 0) {
    IcfxObject* device = nullptr;
    HRESULT result = configuration->GetObject(object, &device);
    if (result == S_OK) {
      result = device->SetU32(kProductNumber, static_cast<uint32_t>(::getpid()));
      device->Release();
    }
    if (result == S_OK) result = configuration->Commit(0, nullptr);
    out.Line("commit", static_cast<uint32_t>(result));
    std::this_thread::sleep_for(period);
  }
  made->RemoveObserver(static_cast<IcfxStorageObserver*>(&watcher), 1);
  configuration->Release();
  return 0;
}
