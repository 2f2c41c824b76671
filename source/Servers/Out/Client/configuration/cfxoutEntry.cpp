#include "source/Servers/Out/Client/configuration/cfxoutEntry.h"

#include <cwchar>
#include <memory>
#include <mutex>
#include <new>

#include "rpc/SvcLoc.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"
#include "source/Servers/Out/Client/configuration/cfxServerUrl.h"
#include "source/Utilities/cfxSettings.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"
#include "zk/qal/String.h"

namespace cfxout {

namespace {

constexpr const char* kSigGetConfiguration2 = "HRESULT cfxGetConfiguration2(cfxStartupOptions*, IcfxConfiguration**)";

// Held only around the count and the locator client's start or stop.
std::mutex& LocatorLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
uint32_t g_locatorUsers = 0;  // guarded by LocatorLock()

// Holds the locator client started for one call; ok() false when it would not start.
class LocatorUse {
 public:
  LocatorUse() {
    std::lock_guard<std::mutex> guard(LocatorLock());
    if (g_locatorUsers == 0 && !SvcLocInitialize()) {
      cfTraceIfFlagged("Failed to start svc locator", kCfTraceFailure);
      return;
    }
    ++g_locatorUsers;
    held_ = true;
  }
  ~LocatorUse() {
    if (!held_) return;
    std::lock_guard<std::mutex> guard(LocatorLock());
    if (--g_locatorUsers == 0 && !SvcLocFinalize()) cfTraceIfFlagged("Failed to uninit svc locator", kCfTraceFailure);
  }
  LocatorUse(const LocatorUse&) = delete;
  LocatorUse& operator=(const LocatorUse&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_ = false;
};

// Gives the caller its storage name and its name flag back however the call
// ends. In between the record names the normalised URL, flagged, so that the
// connection is made to it even for a caller who named no storage.
class NameRestore {
 public:
  explicit NameRestore(cfxStartupOptions* options)
      : options_(options), name_(options->storageName), nameFlag_(options->flags & CFX_STARTUP_NAME) {}
  ~NameRestore() {
    options_->storageName = name_;
    options_->flags = (options_->flags & ~CFX_STARTUP_NAME) | nameFlag_;
  }
  NameRestore(const NameRestore&) = delete;
  NameRestore& operator=(const NameRestore&) = delete;

 private:
  cfxStartupOptions* options_;
  wchar_t* name_;
  uint32_t nameFlag_;
};

struct CfxFree {
  void operator()(wchar_t* text) const { cfxFree(text); }
};
using CfxText = std::unique_ptr<wchar_t, CfxFree>;

// The upper-cased name of an offline storage into *upper (null for any other
// name): E_INVALIDARG when it may not become part of a file or event name.
HRESULT OfflineName(const wchar_t* name, BOOL* offline, CfxText* upper) {
  wchar_t* found = nullptr;
  const HRESULT asked = cfxIsOfflineStorage(name, offline, &found);
  CfxText returned(found);
  if (FAILED(asked)) return asked;
  if (*offline == 0) return S_OK;
  if (!IsUsableOfflineStorageName(returned.get())) {
    cfTraceIfFlagged("cfxGetConfiguration2: offline storage name refused", kCfTraceFailure);
    return E_INVALIDARG;
  }
  wchar_t* copy = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(cfxDuplicateString2(returned.get(), &copy)) || copy == nullptr)
    return cfxOutOfMemory(kSigGetConfiguration2);
  cfxWcsupr(copy);
  upper->reset(copy);
  return S_OK;
}

// Hands the caller `held`'s configuration interface for the reference the
// lookup took.
HRESULT HandOver(CcfxClientConfiguration* held, IcfxConfiguration** result) {
  IcfxConfiguration6* configuration = held;
  const HRESULT asked = configuration->QueryInterface(IID_IcfxConfiguration, reinterpret_cast<void**>(result));
  configuration->Release();
  return asked;
}

// A new configuration, initialised; shared ones registered unless another
// thread registered one first, which is then handed out instead.
HRESULT OpenNew(cfxStartupOptions* options, const zk::qal::String& url, bool isPrivate, const zk::qal::String& rtText,
                IcfxConfiguration** result) {
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  if (CFX_TEST_POINT_NT() || CZKComObject<CcfxClientConfiguration>::CreateInstance(&made) != S_OK)
    return cfxOutOfMemory(kSigGetConfiguration2);
  made->AddRef();
  HRESULT hr = made->Initialize(options);
  if (FAILED(made->SetRTTargetText(rtText.c_str())) && SUCCEEDED(hr)) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    if (isPrivate) {
      hr = made->QueryInterface(IID_IcfxConfiguration, reinterpret_cast<void**>(result));
    } else {
      CcfxClientConfiguration* registered = nullptr;
      const HRESULT entered = RegisterOpenConfiguration(url.c_str(), made, &registered);
      if (entered == S_OK) {
        hr = made->QueryInterface(IID_IcfxConfiguration, reinterpret_cast<void**>(result));
      } else if (entered == S_FALSE && registered != nullptr) {
        // Another thread connected first: its configuration, and this one's
        // release must leave that entry alone.
        made->MarkNotShared();
        const HRESULT asked = HandOver(registered, result);
        if (FAILED(asked)) hr = asked;
      } else {
        made->MarkNotShared();
        hr = FAILED(entered) ? entered : E_FAIL;
      }
    }
  }
  made->Release();
  return hr;
}

}  // namespace

uint32_t LocatorUseCountForTest() {
  std::lock_guard<std::mutex> guard(LocatorLock());
  return g_locatorUsers;
}

HRESULT GetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result) {
  CcfxTimedPhase timing("cfxGetConfiguration2", "cfxout:cfxGetConfiguration2");
  if (result == nullptr || options == nullptr) return E_POINTER;
  *result = nullptr;
  LocatorUse locator;
  if (!locator.ok()) return CFX_E_SERVICELOCATOR;

  NameRestore restore(options);
  const wchar_t* name = (options->flags & CFX_STARTUP_NAME) != 0 ? options->storageName : nullptr;
  options->storageName = nullptr;
  const bool isPrivate = (options->flags & CFX_STARTUP_MODE) != 0 && (options->mode & CFX_MODE_PRIVATE) != 0;

  try {
    zk::qal::String rtText;
    if (name != nullptr) GetRTTargetText(name, rtText);
    BOOL offline = 0;
    CfxText offlineName;
    HRESULT hr = OfflineName(name, &offline, &offlineName);
    if (FAILED(hr)) return hr;
    zk::qal::String url;
    BOOL rtTarget = 0;
    wchar_t* ports = nullptr;
    hr = NormalizeServerURL(name, offline, offlineName.get(), url, rtTarget, &ports);
    CfxText portList(ports);
    if (FAILED(hr)) return hr;

    options->storageName = const_cast<wchar_t*>(url.c_str());
    options->flags |= CFX_STARTUP_NAME;
    if (options->size >= kCfxStartupOptionsSize) {
      options->flags |= CFX_STARTUP_RTTARGET;
      options->rtTarget = static_cast<uint32_t>(rtTarget);
    }
    if (!isPrivate) {
      CcfxClientConfiguration* found = nullptr;
      if (FindOpenConfiguration(url.c_str(), &found) == S_OK && found != nullptr) {
        // One whose connection was lost (a restarted service) is reconnected
        // for this caller, never handed out as it is.
        if (const HRESULT back = found->ReconnectIfLost(options); FAILED(back)) {
          static_cast<IcfxConfiguration6*>(found)->Release();
          return back;
        }
        const HRESULT asked = HandOver(found, result);
        return SUCCEEDED(asked) ? S_OK : asked;
      }
    }
    return OpenNew(options, url, isPrivate, rtText, result);
  } catch (const std::bad_alloc&) {
    if (*result != nullptr) {
      (*result)->Release();
      *result = nullptr;
    }
    return cfxOutOfMemory(kSigGetConfiguration2);
  }
}

HRESULT GetConfiguration(const wchar_t* storageName, uint32_t mode, IcfxConfiguration** result) {
  if (result == nullptr) return E_POINTER;
  cfxStartupOptions options = cfxShortStartupOptions(storageName, mode);
  return GetConfiguration2(&options, result);
}

}  // namespace cfxout
