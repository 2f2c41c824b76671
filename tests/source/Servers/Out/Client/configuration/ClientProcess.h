#pragma once
// What the client programs of the cross-process tests share: their output
// file of timed lines, and the private configuration of the local service an
// application holds.
#include <time.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "source/Common/IcfxStorageObserver.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Utilities/cfxSettings.h"
#include "support/GuidCompare.h"

namespace outtest {

// CLOCK_MONOTONIC in microseconds: the same clock in every process.
inline unsigned long long NowMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000u + static_cast<unsigned long long>(now.tv_nsec) / 1000u;
}

// The program's output: one line per event, a word, its values (hex) and the
// time, written whole and flushed as it happens, from any thread.
class Out {
 public:
  explicit Out(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
  ~Out() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  bool ok() const { return file_ != nullptr; }
  void Line(const std::string& word) { Write(word); }
  void Line(const std::string& word, unsigned long long value) { Write(word + " " + Hex(value)); }
  void Line(const std::string& word, unsigned long long first, unsigned long long second) {
    Write(word + " " + Hex(first) + " " + Hex(second));
  }

 private:
  static std::string Hex(unsigned long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", value);
    return text;
  }
  void Write(const std::string& text) {
    const std::lock_guard<std::mutex> hold(lock_);
    std::fprintf(file_, "%s %llu\n", text.c_str(), NowMicros());
    std::fflush(file_);
  }
  std::FILE* file_;
  std::mutex lock_;
};

// An observer of a configuration and its connection that its program holds
// for its whole life: told of everything, it does nothing but what a subclass
// overrides.
class QuietObserver : public IcfxStorageObserver, public IcfxStorageConnectionObserver {
 public:
  HRESULT QueryInterface(REFIID iid, void** result) override {
    *result = nullptr;
    if (zk::qal::GuidEquals(iid, IID_IUnknown)) *result = static_cast<IcfxStorageObserver*>(this);
    if (zk::qal::GuidEquals(iid, IID_IcfxStorageConnectionObserver))
      *result = static_cast<IcfxStorageConnectionObserver*>(this);
    if (*result == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnDisconnected(IcfxStorage*) override { return S_OK; }
  HRESULT OnConnected(IcfxStorage*) override { return S_OK; }
};

// A private configuration of the local service, opened into *made (one
// reference, released by the caller); the open's answer.
inline HRESULT OpenLocalConfiguration(CZKComObject<CcfxClientConfiguration>** made) {
  *made = nullptr;
  wchar_t* url = nullptr;
  const HRESULT found = cfxGetLocalConfigurationURL(&url);
  if (found != S_OK) return FAILED(found) ? found : E_FAIL;
  cfxStartupOptions options = cfxShortStartupOptions(url, 0);
  options.flags |= CFX_STARTUP_MODE;
  options.mode = CFX_MODE_PRIVATE;
  CZKComObject<CcfxClientConfiguration>* object = nullptr;
  if (FAILED(CZKComObject<CcfxClientConfiguration>::CreateInstance(&object))) {
    cfxFree(url);
    return E_OUTOFMEMORY;
  }
  static_cast<IcfxConfiguration6*>(object)->AddRef();
  const HRESULT opened = object->Initialize(&options);
  cfxFree(url);
  if (FAILED(opened)) {
    object->MarkNotShared();
    static_cast<IcfxConfiguration6*>(object)->Release();
    return opened;
  }
  *made = object;
  return opened;
}

}  // namespace outtest
