// The configuration's view of the service's data dictionaries, kept in
// snapshots (cfxDictionarySnapshots.h), and the making of its object cache.
// Every snapshot step runs under lock_, the configuration lock, which callers
// already hold on the pump's and the reconnection's paths (it is recursive).
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"

namespace {
// Out-of-memory in CreateClientCache is reported under this signature.
constexpr const char* kSigInitialize = "HRESULT CcfxClientConfiguration::Initialize(const cfxStartupOptions*)";
}  // namespace

// Starts from the sizes read for the storage name; an unshared configuration may override two of
// them. With cacheSizes {500, 10} it gets an objectLimit of 500 and a flushPercentage of 10, while
// a shared one keeps the sizes that were read.
HRESULT CcfxClientConfiguration::CreateClientCache(const cfxStartupOptions* options) {
  cfxClientCacheSizes sizes = cfxReadClientCacheSizes(options->storageName);
  if (!shared_ && (options->flags & CFX_STARTUP_CACHESIZES) != 0) {
    sizes.objectLimit = options->cacheSizes[0];
    sizes.flushPercentage = options->cacheSizes[1];
  }
  // Made before the old cache is deleted, so running out of memory leaves the old one in place.
  CcfxClientCache* cache = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxClientCache(sizes);
  if (cache == nullptr) return cfxOutOfMemory(kSigInitialize);
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Deleted and replaced under one hold of lock_, so that no other holder sees the dangling
  // pointer. On the first call there may be none, and deleting null does nothing.
  delete cache_;
  cache_ = cache;
  return S_OK;
}

// Built afresh for each request, so it carries the current storage and user, and its lostService
// speaks for that request alone.
cfxDictionarySource CcfxClientConfiguration::DictionarySource() {
  cfxDictionarySource source;
  source.storage = storage_;
  source.identity = userId_;
  return source;
}

// Callers pass the dictionary call itself as result. Arguments are evaluated before the body runs,
// and source is a reference, so lostService is read after the call had its chance to set it. The
// result passes through unchanged.
HRESULT CcfxClientConfiguration::NotedDictionaryResult(const cfxDictionarySource& source, HRESULT result) {
  if (source.lostService) MarkDisconnected();
  return result;
}

// NotifyConnected calls this with connected_ already raised; otherwise the first check would end
// it.
HRESULT CcfxClientConfiguration::SnapshotDictionaryInfo() {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxDictionarySource source = DictionarySource();
  return NotedDictionaryResult(source, dictionaries_.SnapshotDictionaryInfo(source));
}

HRESULT CcfxClientConfiguration::KeepDictionaryBaseline() {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Any snapshot already held serves as the baseline, so repeated calls succeed without asking the
  // service.
  if (dictionaries_.count() != 0) return S_OK;
  cfxDictionarySource source = DictionarySource();
  return NotedDictionaryResult(source, dictionaries_.CacheDictionaries(source));
}

// Works on the snapshots already held and needs no source, hence no check for a lost connection.
// ReconnectConnection relies on NotifyConnected having taken the newer one.
HRESULT CcfxClientConfiguration::CompareDictionarySnapshots(BOOL* changed) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return dictionaries_.CompareDictionarySnapshots(changed);
}

size_t CcfxClientConfiguration::DictionarySnapshotCountForTest() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return dictionaries_.count();
}

void CcfxClientConfiguration::DestroyDictionarySnapshots() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  dictionaries_.Clear();
}

// Has no early exit for a lost connection: the request goes to dictionaries_ even then, and a loss
// it reports is noted.
HRESULT CcfxClientConfiguration::GetDictionaryDependencyValue(cfxID dictionary, uint32_t* value) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxDictionarySource source = DictionarySource();
  return NotedDictionaryResult(source, dictionaries_.GetDictionaryDependencyValue(source, dictionary, value));
}

HRESULT CcfxClientConfiguration::EnumDependencies(IcfxEnumDictionaryDependency** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxDictionarySource source = DictionarySource();
  return NotedDictionaryResult(
      source, dictionaries_.EnumDependencies(source, static_cast<IcfxDictionaryDependencies*>(this), out));
}

// This and Operation5 answer E_FAIL whatever the argument, without asking the service.
HRESULT CcfxClientConfiguration::DependencyQuery(uint32_t) { return E_FAIL; }

HRESULT CcfxClientConfiguration::Operation5(cfxID) { return E_FAIL; }

// Goes from a class to its dictionary; GetClasses goes the other way. Both refuse at once while
// the connection is lost, leaving the output unwritten.
HRESULT CcfxClientConfiguration::GetDictionary(cfxID classID, cfxID* dictionary) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxDictionarySource source = DictionarySource();
  return NotedDictionaryResult(source, dictionaries_.GetDictionary(source, classID, dictionary));
}

HRESULT CcfxClientConfiguration::GetClasses(cfxID dictionary, IcfxEnumID** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxDictionarySource source = DictionarySource();
  return NotedDictionaryResult(
      source, dictionaries_.GetClasses(source, dictionary, static_cast<IcfxDictionaryMapping*>(this), out));
}
