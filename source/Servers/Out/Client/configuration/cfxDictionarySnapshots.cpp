/*
 * Answers questions about dictionaries and their classes from cached snapshots, going to the
 * service only for what the newest one lacks. CacheDictionaries and SnapshotDictionaryInfo build a
 * snapshot aside and list it once it is complete; the queries cache one first when the list is
 * empty, then read the back of the list. FetchClasses fills the class lists, at once for a full
 * snapshot and on demand otherwise, an empty list standing for one still to be fetched. Remote
 * results pass through Noted, which records a lost service in the source.
 */
#include "source/Servers/Out/Client/configuration/cfxDictionarySnapshots.h"

#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "support/GuidCompare.h"

namespace {

constexpr char kSigCache[] = "HRESULT CcfxClientConfiguration::CacheDictionaries()";
constexpr char kSigSnapshot[] = "HRESULT CcfxClientConfiguration::SnapshotDictionaryInfo()";
constexpr char kSigClasses[] = "virtual HRESULT CcfxClientConfiguration::GetClasses(cfxID, IcfxEnumID**)";
constexpr char kSigDictionary[] = "virtual HRESULT CcfxClientConfiguration::GetDictionary(cfxID, cfxID*)";

// Lets a Block free the arrays the storage calls hand out on every way out, a throw included.
struct FreeBlock {
  void operator()(void* block) const { cfxFree(block); }
};
template <class T>
using Block = std::unique_ptr<T, FreeBlock>;

// Nothing here clears the flag, so one lost call among several fetches still shows after a later
// one succeeds.
HRESULT Noted(cfxDictionarySource& source, HRESULT result) {
  if (result == CFX_E_NOSERVER) source.lostService = true;
  return result;
}

HRESULT FetchRecords(cfxDictionarySource& source, Block<cfxDictionaryDependency>* records, uint32_t* count) {
  if (source.storage == nullptr) return E_UNEXPECTED;
  cfxDictionaryDependency* array = nullptr;
  *count = 0;
  const HRESULT result = Noted(source, source.storage->GetDictionaries(source.identity, &array, count));
  // Taken over before the result is looked at, so an array handed out by a failing call is freed
  // too.
  records->reset(array);
  if (FAILED(result)) *count = 0;
  return result;
}

// Fills the record's class list and the by-class map from the service. May
// throw std::bad_alloc with the list partly filled.
HRESULT FetchClasses(cfxDictionarySource& source, cfxDictionarySnapshot& snapshot,
                     cfxDictionaryDependencyMap::value_type& entry) {
  if (source.storage == nullptr) return E_UNEXPECTED;
  cfxID* array = nullptr;
  uint32_t count = 0;
  const HRESULT result =
      Noted(source, source.storage->GetDictionaryClasses(source.identity, &entry.first.dictionary, &array, &count));
  const Block<cfxID> classes(array);
  // Success without an array counts as no classes: the list stays empty and is asked for again on
  // the next use.
  if (FAILED(result) || array == nullptr) return result;
  for (uint32_t i = 0; i < count; ++i) {
    // A class listed by two dictionaries stays mapped to the one fetched last. A throw between
    // this line and the next leaves the map ahead of the list, so callers must discard the
    // snapshot on std::bad_alloc.
    snapshot.dictionaryByClass[array[i]] = entry.first;
    entry.second.push_back(array[i]);
    if (i == 0 && count > 1) CFX_TEST_POINT();
  }
  return result;
}

// A search key only: the lookups rely on the map ordering records by dictionary alone, so the two
// zeros play no part.
cfxDictionaryDependency KeyOf(const cfxID& dictionary) { return cfxDictionaryDependency{dictionary, 0, 0}; }

// True when some record of `a` has no record of the same dictionary in `b`, or one with another second word.
bool AnyMissingOrOther(const cfxDictionaryDependencyMap& a, const cfxDictionaryDependencyMap& b) {
  for (const auto& [record, classes] : a) {
    const auto found = b.find(record);
    if (found == b.end() || found->first.secondVersion != record.secondVersion) return true;
  }
  return false;
}

// Holds the walked snapshot, and the configuration, for as long as an enumerator lives.
class CcfxSnapshotHold : public IUnknown, public CZKComObjectRootEx<CZKComMultiThreadModelNoCS> {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxSnapshotHold* object) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<IUnknown>(object, &IID_IUnknown), kZKMapEndEntry};
    return map;
  }
  // Meant for one call on a new hold: the reference it takes on the owner is the one the
  // destructor gives back.
  void Hold(std::shared_ptr<const cfxDictionarySnapshot> snapshot, IUnknown* owner) {
    snapshot_ = std::move(snapshot);
    if (owner != nullptr) owner->AddRef();
    owner_ = owner;
  }

 protected:
  ~CcfxSnapshotHold() {
    // The owner's Release comes last because it may be the one that destroys the configuration.
    snapshot_.reset();
    if (owner_ != nullptr) owner_->Release();
  }

 private:
  std::shared_ptr<const cfxDictionarySnapshot> snapshot_;
  IUnknown* owner_ = nullptr;
};

}  // namespace

HRESULT CcfxDictionarySnapshots::CacheDictionaries(cfxDictionarySource& source) {
  Block<cfxDictionaryDependency> records;
  uint32_t count = 0;
  const HRESULT result = FetchRecords(source, &records, &count);
  if (FAILED(result)) return result;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    auto snapshot = std::make_shared<cfxDictionarySnapshot>();
    // No classes are fetched here; the empty lists make GetClasses and GetDictionary fetch them
    // when needed. Of a dictionary listed twice, the first record stays.
    for (uint32_t i = 0; i < count; ++i) snapshot->classesByDictionary.emplace(records.get()[i], std::vector<cfxID>{});
    CFX_TEST_POINT();
    list_.push_back(std::move(snapshot));
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCache);
  }
  return result;
}

HRESULT CcfxDictionarySnapshots::SnapshotDictionaryInfo(cfxDictionarySource& source) {
  // Dropped before the service is asked, so a failed fetch leaves one snapshot: (1, 2) becomes
  // (2), then (2, 3) on success. With only one left, CompareDictionarySnapshots reports no change.
  if (list_.size() == 2) list_.pop_front();
  Block<cfxDictionaryDependency> records;
  uint32_t count = 0;
  HRESULT result = FetchRecords(source, &records, &count);
  if (FAILED(result)) return result;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    auto snapshot = std::make_shared<cfxDictionarySnapshot>();
    for (uint32_t i = 0; i < count; ++i) {
      auto& entry = *snapshot->classesByDictionary.emplace(records.get()[i], std::vector<cfxID>{}).first;
      // Fetching again would append the same classes a second time.
      if (!entry.second.empty()) continue;  // a dictionary listed twice
      result = FetchClasses(source, *snapshot, entry);
      if (FAILED(result)) return result;
    }
    CFX_TEST_POINT();
    list_.push_back(std::move(snapshot));
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigSnapshot);
  }
  return result;
}

HRESULT CcfxDictionarySnapshots::CompareDictionarySnapshots(BOOL* changed) const {
  if (changed == nullptr) return E_POINTER;
  *changed = 0;
  if (list_.size() != 2) return S_OK;
  // Both directions are needed: with A and B in the older and only A, unchanged, in the newer,
  // newer against older finds nothing, while older against newer misses B and gives 1.
  const cfxDictionaryDependencyMap& older = list_.front()->classesByDictionary;
  const cfxDictionaryDependencyMap& newer = list_.back()->classesByDictionary;
  *changed = AnyMissingOrOther(newer, older) || AnyMissingOrOther(older, newer) ? 1 : 0;
  return S_OK;
}

HRESULT CcfxDictionarySnapshots::EnumDependencies(cfxDictionarySource& source, IUnknown* owner,
                                                  IcfxEnumDictionaryDependency** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A successful CacheDictionaries has appended a snapshot, so list_.back() is valid from here on.
  if (list_.empty()) {
    const HRESULT cached = CacheDictionaries(source);
    if (FAILED(cached)) return cached;
  }
  CZKComObject<CcfxSnapshotHold>* hold = nullptr;
  if (FAILED(CZKComObject<CcfxSnapshotHold>::CreateInstance(&hold))) return E_OUTOFMEMORY;
  hold->AddRef();
  hold->Hold(list_.back(), owner);
  CZKComObject<CcfxEnumDictionaryDependencies>* walk = nullptr;
  HRESULT result = CZKComObject<CcfxEnumDictionaryDependencies>::CreateInstance(&walk);
  if (SUCCEEDED(result)) {
    // The map is passed by reference; it stays in place after the list drops the snapshot because
    // the hold shares ownership of it.
    walk->Init(hold, list_.back()->classesByDictionary);
    result = walk->QueryInterface(IID_IcfxEnumDictionaryDependency, reinterpret_cast<void**>(out));
  }
  hold->Release();
  return result;
}

HRESULT CcfxDictionarySnapshots::GetClasses(cfxDictionarySource& source, const cfxID& dictionary, IUnknown* owner,
                                            IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (list_.empty()) {
    const HRESULT cached = CacheDictionaries(source);
    if (FAILED(cached)) return cached;
  }
  cfxDictionarySnapshot& snapshot = *list_.back();
  const auto found = snapshot.classesByDictionary.find(KeyOf(dictionary));
  if (found == snapshot.classesByDictionary.end()) return E_FAIL;
  HRESULT result = S_OK;
  // Also true after a failed fetch or for a dictionary without classes, so those ask the service
  // on each call.
  if (found->second.empty()) {
    try {
      result = FetchClasses(source, snapshot, *found);
    } catch (const std::bad_alloc&) {
      // A partly filled list is no longer empty and would pass for complete, so all snapshots go
      // and the next query starts afresh.
      list_.clear();
      return cfxOutOfMemory(kSigClasses);
    }
  }
  std::vector<cfxID>& classes = found->second;
  CZKComObject<CcfxEnumIDArray>* walk = nullptr;
  if (FAILED(CZKComObject<CcfxEnumIDArray>::CreateInstance(&walk))) return E_OUTOFMEMORY;
  walk->AddRef();
  HRESULT made = walk->Init(classes.data(), classes.data() + classes.size(), owner, kZKEnumCopy);
  if (SUCCEEDED(made)) made = walk->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
  walk->Release();
  // A failed fetch can come back together with an enumerator in *out, which the caller must still
  // release.
  return FAILED(made) ? made : result;
}

HRESULT CcfxDictionarySnapshots::GetDictionary(cfxDictionarySource& source, const cfxID& classID, cfxID* dictionary) {
  if (dictionary == nullptr) return E_POINTER;
  if (list_.empty()) {
    const HRESULT cached = CacheDictionaries(source);
    if (FAILED(cached)) return cached;
  }
  cfxDictionarySnapshot& snapshot = *list_.back();
  HRESULT result = S_OK;
  try {
    // The class may belong to any dictionary, so every empty list is fetched before the lookup; a
    // failed fetch does not stop the others.
    for (auto& entry : snapshot.classesByDictionary)
      if (entry.second.empty()) result = FetchClasses(source, snapshot, entry);
  } catch (const std::bad_alloc&) {
    // Dropped for the same reason as in GetClasses: a half-filled list would never be fetched
    // again.
    list_.clear();
    return cfxOutOfMemory(kSigDictionary);
  }
  const auto found = snapshot.dictionaryByClass.find(classID);
  if (found == snapshot.dictionaryByClass.end()) return E_FAIL;
  *dictionary = found->second.dictionary;
  return result;
}

HRESULT CcfxDictionarySnapshots::GetDictionaryDependencyValue(cfxDictionarySource& source, const cfxID& dictionary,
                                                              uint32_t* value) {
  if (zk::qal::GuidEquals(dictionary, cfxID{}) || value == nullptr) return E_INVALIDARG;
  *value = 0;
  // The result is not passed on: a failure shows as a list still empty and becomes
  // CFX_E_UNEXPECTED, though lostService is set all the same.
  if (list_.empty()) CacheDictionaries(source);
  if (list_.empty() || list_.size() > 2) return CFX_E_UNEXPECTED;
  const cfxDictionaryDependencyMap& records = list_.back()->classesByDictionary;
  const auto found = records.find(KeyOf(dictionary));
  if (found == records.end()) return E_FAIL;
  *value = found->first.secondVersion;
  return S_OK;
}
