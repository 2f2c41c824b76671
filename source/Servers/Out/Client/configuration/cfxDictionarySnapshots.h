#pragma once
// CcfxDictionarySnapshots: a client configuration's copies of the service's
// dictionary dependencies, so that callers can list the dictionaries, the
// classes of one dictionary and the dictionary of a class without a remote call
// each time, and so that a reconnection can tell whether the service's
// dictionaries changed while the client was away.
//
// What stays true:
// - at most two snapshots, oldest first; the newest answers every query;
//   SnapshotDictionaryInfo drops the oldest of two before it asks, so after a
//   reconnection the pair is (before, after);
// - a snapshot's dependency records never change once it is listed; only their
//   class lists fill in (a list still empty is asked for again);
// - every class in the by-class map is in its dictionary's class list;
// - an enumerator of dependencies shares the snapshot it walks: the snapshot
//   outlives the list's hold on it for as long as the enumerator lives.
//
// No lock: the owner serialises every call. The owner answers CFX_E_DISCONNECTED
// while disconnected before calling here, and marks itself disconnected when a
// call leaves `lostService` set. Allocation failures are answered here
// (E_OUTOFMEMORY, reported with the owner's operation), never thrown.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxEnum.h"
#include "source/Servers/Out/Client/proxy/ClientEnumerators.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/configuration/cfxMissingIdSet.h"

// One copy of the service's dependency records, with the class lists fetched so far.
struct cfxDictionarySnapshot {
  cfxDictionaryDependencyMap classesByDictionary;
  std::map<cfxID, cfxDictionaryDependency, cfxIDLess> dictionaryByClass;
};

// Where the snapshots' remote calls go, and what they learned of the connection.
struct cfxDictionarySource {
  IcfxRemoteStorage* storage = nullptr;
  uint32_t identity = 0;
  bool lostService = false;  // a call answered CFX_E_NOSERVER
};

class CcfxDictionarySnapshots {
 public:
  // Appends a snapshot of the records alone.
  HRESULT CacheDictionaries(cfxDictionarySource& source);
  // Appends a snapshot with every dictionary's classes; a failed fetch appends nothing.
  HRESULT SnapshotDictionaryInfo(cfxDictionarySource& source);
  // *changed = 1 when the two snapshots differ in a dictionary or its second
  // word; 0 unless there are two. E_POINTER for a null argument.
  HRESULT CompareDictionarySnapshots(BOOL* changed) const;

  // The newest snapshot's records; `owner` is kept alive by the enumerator.
  HRESULT EnumDependencies(cfxDictionarySource& source, IUnknown* owner, IcfxEnumDictionaryDependency** out);
  // S_OK (or the failure of a class fetch it needed) with the class's
  // dictionary; E_FAIL when no dictionary lists the class.
  HRESULT GetDictionary(cfxDictionarySource& source, const cfxID& classID, cfxID* dictionary);
  // E_FAIL and nothing handed out for a dictionary the newest snapshot does not
  // list; otherwise an enumerator of its classes, empty after a failed fetch,
  // whose failure is then the result.
  HRESULT GetClasses(cfxDictionarySource& source, const cfxID& dictionary, IUnknown* owner, IcfxEnumID** out);
  // The second word of the dictionary's record; E_INVALIDARG for the nil ID or
  // a null result; E_FAIL for a dictionary not listed; CFX_E_UNEXPECTED without
  // any snapshot.
  HRESULT GetDictionaryDependencyValue(cfxDictionarySource& source, const cfxID& dictionary, uint32_t* value);

  size_t count() const { return list_.size(); }
  void Clear() { list_.clear(); }

 private:
  std::deque<std::shared_ptr<cfxDictionarySnapshot>> list_;
};
