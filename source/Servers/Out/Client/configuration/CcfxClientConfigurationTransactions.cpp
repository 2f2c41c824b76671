// Client transactions: a private configuration with a client name takes the
// service's lock for its client group, first catching up with every change the
// service has already committed for the group.
//
// Locks: lock_ before transactionLock_. The wait for a change number releases
// transactionLock_ only; it ends when the last cookie reaches the number or the
// connection is lost, never later: every raise of the last cookie and every
// lost connection wakes the waiters.
#include <mutex>
#include <thread>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"

uint32_t CcfxClientConfiguration::LastCookieForTest() {
  std::lock_guard<std::mutex> guard(transactionLock_);
  return lastCookie_;
}

void CcfxClientConfiguration::RaiseLastCookie(uint32_t cookie) {
  {
    std::lock_guard<std::mutex> guard(transactionLock_);
    if (cookie > lastCookie_) lastCookie_ = cookie;
  }
  cookieRaised_.notify_all();
}

void CcfxClientConfiguration::WakeCookieWaiters() {
  // Taken so that a waiter between its test and its wait cannot miss this.
  { std::lock_guard<std::mutex> guard(transactionLock_); }
  cookieRaised_.notify_all();
}

HRESULT CcfxClientConfiguration::WaitForCookie(uint32_t cookie, std::unique_lock<std::mutex>& held) {
  if (shared_) return S_OK;
  while (cookie != 0 && lastCookie_ < cookie) {
    if (!Connected()) return CFX_E_DISCONNECTED;
    cookieRaised_.wait(held);
  }
  return S_OK;
}

HRESULT CcfxClientConfiguration::CanClientTransact(BOOL* granted) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (granted == nullptr) return E_POINTER;
  std::unique_lock<std::mutex> held(transactionLock_);
  if (inTransaction_ && transactionOwner_ == std::this_thread::get_id()) {
    *granted = 1;
    ++transactionNesting_;
    return S_OK;
  }
  if (shared_ || clientName_.empty()) return CFX_E_INVALIDOBJECT;
  uint32_t cookie = 0;
  *granted = 0;
  HRESULT result = storage_->ClientBeginTransaction(clientName_.c_str(), granted, &cookie);
  if (FAILED(result)) {
    held.unlock();
    if (result == CFX_E_NOSERVER) MarkDisconnected();
    return result;
  }
  if (*granted == 0) return result;
  if (result == CFX_S_ALREADYREGISTERED) {
    result = S_OK;
  } else {
    // Catch up: every list the service sent before granting, in order.
    held.unlock();
    {
      zk::qal::osdep::RecursiveMutexLock guard(lock_);
      cache_->SetDeferRelease(true);
      ApplyDeferredLists(S_OK);
      cache_->SetDeferRelease(false);
    }
    held.lock();
    result = WaitForCookie(cookie, held);
    if (FAILED(result)) {
      // The lock the service granted goes back with the connection.
      *granted = 0;
      return result;
    }
  }
  inTransaction_ = true;
  transactionOwner_ = std::this_thread::get_id();
  transactionNesting_ = 0;
  return result;
}

HRESULT CcfxClientConfiguration::ClientTransactionComplete() {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  std::unique_lock<std::mutex> held(transactionLock_);
  if (shared_ || clientName_.empty()) return CFX_E_INVALIDOBJECT;
  if (transactionNesting_ > 0) {
    --transactionNesting_;
    return S_OK;
  }
  const HRESULT result = storage_->ClientEndTransaction(clientName_.c_str());
  if (SUCCEEDED(result)) {
    inTransaction_ = false;
    transactionOwner_ = std::thread::id{};
  }
  held.unlock();
  if (result == CFX_E_NOSERVER) MarkDisconnected();
  return result;
}
