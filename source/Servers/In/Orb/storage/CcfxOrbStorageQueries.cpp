// Enumerations of the storage: objects and classes a query selects, the registered
// data dictionaries, and one dictionary's classes.
//
// Enumerating classes makes sure every selected class has its class object but does
// not commit them: a read path never commits anyone's pending changes. The query
// text is remembered so that the check runs once; a rollback forgets every text,
// since the class objects behind it may have gone with it.
#include <mutex>
#include <new>

#include "objectdb/index/OrbSelect.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxQuery.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxEnumIDSequence.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumDependency.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumID.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumObject.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "zk/qal/String.h"

namespace {

// Builds the enumerators a client walks: object IDs, objects, class IDs, data dictionaries and the
// classes of one dictionary. A query call goes through Enumerate, which turns the client's
// interface into the storage's own query type and passes it to an internal method; that method
// asks the database for an iterator and wraps it in an enumerator. Class enumerations first run
// EnsureOrbClassesForQuery, so that the iterator finds a class object for each selected class. The
// two dictionary methods do not touch the database: they gather their lists from the registrar and
// the class map.
constexpr char kSigEnumIDs[] = "HRESULT CcfxOrbStorage::InternalEnumObjects(CcfxOrbQuery*, CcfxOrbEnumID**)";
constexpr char kSigEnumObjects[] = "HRESULT CcfxOrbStorage::InternalEnumObjects(CcfxOrbQuery*, CcfxOrbEnumObject**)";
constexpr char kSigEnumClasses[] = "HRESULT CcfxOrbStorage::InternalEnumClasses(CcfxOrbQuery*, CcfxOrbEnumID**)";
constexpr char kSigEnsure[] = "HRESULT CcfxOrbStorage::EnsureOrbClassesForQuery(CcfxOrbQuery*)";
constexpr char kSigDependencies[] =
    "virtual HRESULT CcfxOrbStorage::EnumDependencies(IcfxEnumDictionaryDependency**)";
constexpr char kSigGetClasses[] = "virtual HRESULT CcfxOrbStorage::GetClasses(cfxID, IcfxEnumID**)";

// The selection of a query, or of every configured object without one. A query's
// key is passed as the query made it, also when it has no terms.
COrbSelect SelectionOf(const CcfxOrbQuery* query) {
  if (query == nullptr)
    return COrbSelect(CcfxOrbStorage::kConfiguredClassID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
  return COrbSelect(query->classID, query->subclasses != 0, query->key(), static_cast<const COrbOrder*>(nullptr));
}

}  // namespace

// Two texts that differ only in case are equal to a container sorted with this, since neither is
// less than the other.
bool CcfxOrbStorage::NoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return zk::qal::String(a.c_str()).lessNoCase(b.c_str());
}

// A null query is valid and gives S_OK with a null result, which later means "everything". On
// success with a query, the caller owns the reference QueryInterface took and must release it.
HRESULT CcfxOrbStorage::UnwrapQuery(IcfxQuery* query, CcfxOrbQuery** out) {
  *out = nullptr;
  if (query == nullptr) return S_OK;
  // The pointer comes back untyped and is read as an IcfxQuery2 before the downcast; casting
  // straight to the class would skip any base offset.
  void* found = nullptr;
  if (FAILED(query->QueryInterface(IID_CcfxOrbQuery, &found)) || found == nullptr) return CFX_E_INVALIDOBJECT;
  *out = static_cast<CcfxOrbQuery*>(static_cast<IcfxQuery2*>(found));
  return S_OK;
}

// Made is the concrete enumerator and is named by each caller, which also picks the right
// InternalEnumObjects overload: Enumerate<CcfxOrbEnumID> can only take the one that fills a
// CcfxOrbEnumID pointer.
template <class Made, class Out>
HRESULT CcfxOrbStorage::Enumerate(IcfxQuery* query, Out** out,
                                  HRESULT (CcfxOrbStorage::*internal)(CcfxOrbQuery*, Made**)) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The internal methods take this lock again, so it has to allow nesting on one thread.
  CcfxOrbLock lock;
  CcfxOrbQuery* own = nullptr;
  HRESULT hr = UnwrapQuery(query, &own);
  if (FAILED(hr)) return hr;
  Made* made = nullptr;
  hr = (this->*internal)(own, &made);
  if (SUCCEEDED(hr)) *out = made;
  // Gives back the reference from UnwrapQuery on success and failure alike.
  if (own != nullptr) own->Release();
  return hr;
}

// ---- Objects

HRESULT CcfxOrbStorage::EnumObjects(IcfxQuery* query, IcfxEnumID** out) {
  return Enumerate<CcfxOrbEnumID>(query, out, &CcfxOrbStorage::InternalEnumObjects);
}

HRESULT CcfxOrbStorage::EnumObjects(IcfxQuery* query, IcfxEnumObject** out) {
  return Enumerate<CcfxOrbEnumObject>(query, out, &CcfxOrbStorage::InternalEnumObjects);
}

HRESULT CcfxOrbStorage::InternalEnumObjects(CcfxOrbQuery* query, CcfxOrbEnumID** out) {
  *out = nullptr;
  CcfxOrbLock lock;
  try {
    TOrbSwizzler<COrbIteratorBase> iterator;
    database->getIterator(iterator, SelectionOf(query), true, -1, true);
    // An iterator the call left empty is a failure, not an empty result.
    if (!iterator) return E_FAIL;
    // The final 0 is what sets an enumerator of objects apart from one of classes, for which
    // InternalEnumClasses passes 1.
    if (CFX_TEST_POINT_NT() || (*out = new (std::nothrow) CcfxOrbEnumID(this, query, iterator, 0)) == nullptr)
      return cfxOutOfMemory(kSigEnumIDs);
  } catch (int32_t) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::InternalEnumObjects(CcfxOrbQuery* query, CcfxOrbEnumObject** out) {
  *out = nullptr;
  CcfxOrbLock lock;
  try {
    TOrbSwizzler<COrbIteratorBase> iterator;
    database->getIterator(iterator, SelectionOf(query), true, -1, true);
    if (!iterator) return E_FAIL;
    if (CFX_TEST_POINT_NT() || (*out = new (std::nothrow) CcfxOrbEnumObject(this, query, iterator, this)) == nullptr)
      return cfxOutOfMemory(kSigEnumObjects);
  } catch (int32_t) {
    return E_FAIL;
  }
  return S_OK;
}

// ---- Classes

HRESULT CcfxOrbStorage::EnumClasses(IcfxQuery* query, IcfxEnumID** out) {
  return Enumerate<CcfxOrbEnumID>(query, out, &CcfxOrbStorage::InternalEnumClasses);
}

HRESULT CcfxOrbStorage::InternalEnumClasses(CcfxOrbQuery* query, CcfxOrbEnumID** out) {
  *out = nullptr;
  CcfxOrbLock lock;
  try {
    HRESULT ensured = S_OK;
    TOrbSwizzler<COrbIteratorBase> iterator;
    if (query != nullptr) {
      ensured = EnsureOrbClassesForQuery(query);
    } else {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigEnumClasses);
      // Without a query, a temporary one stands for all configured classes, because the check
      // needs a class ID and a text. It serves the check alone: SelectionOf still receives the
      // null query and selects the same class with its subclasses.
      CcfxOrbQuery* all = new (std::nothrow) CcfxOrbQuery(kConfiguredClassID, 1, static_cast<cfxQueryOperator>(0));
      if (all == nullptr) return cfxOutOfMemory(kSigEnumClasses);
      ensured = EnsureOrbClassesForQuery(all);
      all->Release();
    }
    if (ensured == S_OK) database->getIterator(iterator, SelectionOf(query), true, -1, true);
    // The iterator is also empty when the check did not return exactly S_OK. A failure code is
    // passed on as it is, while a success code such as S_FALSE, or a database that gave no
    // iterator, becomes E_FAIL.
    if (!iterator) return FAILED(ensured) ? ensured : E_FAIL;
    if (CFX_TEST_POINT_NT() || (*out = new (std::nothrow) CcfxOrbEnumID(this, query, iterator, 1)) == nullptr)
      return cfxOutOfMemory(kSigEnumClasses);
  } catch (int32_t) {
    return CFX_E_NOOBJECT;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::EnsureOrbClassesForQuery(CcfxOrbQuery* query) {
  CcfxOrbLock lock;
  wchar_t* text = nullptr;
  // A failed conversion does not end the method: the check below runs and replaces hr, and without
  // a text its success is simply not remembered.
  HRESULT hr = cfxConvertOrbQueryToString(query, &text);
  try {
    if (SUCCEEDED(hr) && text != nullptr && ensuredQueries.count(text) != 0) {
      cfxFree(text);
      return hr;
    }
    // With subclasses the whole tree under the class is checked, otherwise the one class alone.
    if (query->subclasses != 0) {
      CcfxOrbClassMap::ClassData* data = nullptr;
      hr = classMap.FindClassData(query->classID, false, &data);
      // Whatever the reason the lookup failed, the caller sees the class as not found.
      if (FAILED(hr)) hr = CFX_E_NOTFOUND;
      if (SUCCEEDED(hr)) hr = EnsureClassObjectTree(data, true);
    } else {
      Record record;
      hr = EnsureClassObject(query->classID, record, ClassObjectCommit::kNever, true);
    }
    if (SUCCEEDED(hr)) {
      // Other success codes are flattened, since InternalEnumClasses goes on only with exactly
      // S_OK.
      hr = S_OK;
      CFX_TEST_POINT();
      // Remembered last, so that a check that failed runs again on the next call. If the insertion
      // itself runs out of memory, the call fails and the next one repeats the check.
      if (text != nullptr) ensuredQueries.insert(text);
    }
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigEnsure);
  }
  cfxFree(text);
  return hr;
}

// ---- Dictionaries

HRESULT CcfxOrbStorage::EnumDependencies(IcfxEnumDictionaryDependency** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  zk::qal::Vector<cfxDictionaryDependency> records;
  IcfxEnumComponent* components = nullptr;
  // Without a registrar, or when it hands out no enumerator, the list stays empty and the client
  // still gets a valid, empty enumerator.
  if (registrar != nullptr) registrar->EnumComponents(kCfxDataDictionaryComponent, &components);
  HRESULT hr = S_OK;
  if (components != nullptr) {
    try {
      for (;;) {
        cfxComponent2 record{};
        record.size = sizeof record;
        uint32_t fetched = 0;
        if (components->Next(1, &record, &fetched) != S_OK) break;
        // The schema version goes in twice, so a dictionary at version 5 is listed as {id, 5, 5}.
        const cfxDictionaryDependency dependency{record.id, record.schemaVersion, record.schemaVersion};
        // Freed before the push_back, which may throw; the values needed are already copied.
        cfxutilsFreeComponent2(&record);
        records.push_back(dependency);
        CFX_TEST_POINT();
      }
    } catch (const std::bad_alloc&) {
      hr = cfxOutOfMemory(kSigDependencies);
    }
    components->Release();
    if (FAILED(hr)) return hr;
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigDependencies);
  CcfxOrbEnumDependency* made = new (std::nothrow) CcfxOrbEnumDependency();
  if (made == nullptr) return cfxOutOfMemory(kSigDependencies);
  try {
    made->Initialize(records);
  } catch (const std::bad_alloc&) {
    // Nothing holds a reference to the new object yet, so taking one and dropping it destroys it
    // through its own count.
    made->AddRef();
    made->Release();
    return cfxOutOfMemory(kSigDependencies);
  }
  return made->QueryInterface(IID_IcfxEnumDictionaryDependency, reinterpret_cast<void**>(out));
}

HRESULT CcfxOrbStorage::GetClasses(cfxID dictionary, IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  CcfxOrbClassMap::DictionaryData* data = nullptr;
  // The lookup must both succeed and yield data; an unknown dictionary is an error here, not an
  // empty list.
  if (FAILED(classMap.FindDictionaryData(dictionary, false, &data)) || data == nullptr) return E_FAIL;
  try {
    // The enumerator is built from a list of GUIDs in the order of the dictionary's classes, not
    // from the class map's entries.
    zk::qal::Vector<GUID> guids;
    for (size_t i = 0; i < data->classes.size(); ++i) {
      CFX_TEST_POINT();
      guids.push_back(data->classes[i]->classGuid);
    }
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigGetClasses);
    auto* made = new (std::nothrow) CcfxEnumIDSequence<zk::qal::Vector<GUID>>(guids);
    if (made == nullptr) return cfxOutOfMemory(kSigGetClasses);
    return made->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigGetClasses);
  }
}
