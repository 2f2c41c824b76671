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
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "source/Common/IcfxStorageObserver.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Utilities/cfxSettings.h"
#include "support/GuidCompare.h"

namespace {

constexpr uint32_t kProductNumber = 0x58C00010;

unsigned long long Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000u + static_cast<unsigned long long>(now.tv_nsec) / 1000u;
}

class Out {
 public:
  explicit Out(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
  ~Out() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  void Line(const std::string& word, long long value = -1) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (value >= 0)
      std::fprintf(file_, "%s 0x%08llx %llu\n", word.c_str(), static_cast<unsigned long long>(value), Now());
    else
      std::fprintf(file_, "%s %llu\n", word.c_str(), Now());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex lock_;
};

// Told of every change and of the connection; writes the connection's news.
class Watcher final : public IcfxStorageObserver, public IcfxStorageConnectionObserver {
 public:
  explicit Watcher(Out& out) : out_(out) {}
  HRESULT QueryInterface(REFIID iid, void** result) override {
    *result = nullptr;
    if (zk::qal::GuidEquals(iid, IID_IUnknown)) *result = static_cast<IcfxStorageObserver*>(this);
    if (zk::qal::GuidEquals(iid, IID_IcfxStorageConnectionObserver))
      *result = static_cast<IcfxStorageConnectionObserver*>(this);
    if (*result == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override { return --references_; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }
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
  std::atomic<uint32_t> references_{1};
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

  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) != S_OK) return 2;
  cfxStartupOptions options = cfxShortStartupOptions(url, 0);
  options.flags |= CFX_STARTUP_MODE;
  options.mode = CFX_MODE_PRIVATE;
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  if (FAILED(CZKComObject<CcfxClientConfiguration>::CreateInstance(&made))) return 2;
  IcfxConfiguration6* configuration = made;
  configuration->AddRef();
  const HRESULT opened = made->Initialize(&options);
  cfxFree(url);
  if (FAILED(opened)) {
    made->MarkNotShared();
    configuration->Release();
    std::fprintf(stderr, "open 0x%08x\n", static_cast<unsigned>(opened));
    return 2;
  }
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
