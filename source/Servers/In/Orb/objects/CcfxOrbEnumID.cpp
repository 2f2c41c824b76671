/*
 * Turns the records under a database iterator into GUIDs, and supplies the record filter, Skip and
 * Reset that the object enumerator shares. The iterator itself holds the position: NextOne looks
 * at the current record, passes over those the filter drops, reads the GUID and only then
 * advances. Next repeats that until count is reached or a step yields nothing. Engine failures
 * arrive as thrown int32_t values and are turned into result codes or an early end of the walk.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbEnumID.h"

#include <cstring>
#include <new>

#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

namespace {

constexpr uint32_t kIdentifierTag = 0xE0C10001;
constexpr uint16_t kClassRecordFlag = 0x0100;
constexpr uint16_t kNotTakenInFlag = 0x0080;

}  // namespace

bool cfxOrbEnumKeepsRecord(const COrbPersistBase* record, bool classes, int32_t queryClass) {
  const uint16_t flags = record->getFlags();
  if ((flags & kOrbTemporaryFlag) != 0) return false;
  // The 0x0080 flag matters for objects only: flags 0x0180 pass when classes are wanted and fail
  // when objects are.
  if (classes ? (flags & kClassRecordFlag) == 0 : (flags & (kClassRecordFlag | kNotTakenInFlag)) != 0) return false;
  return queryClass < 0 || record->getClassID() == queryClass;
}

HRESULT cfxOrbEnumSkip(COrbIteratorBase* iterator, uint32_t count) {
  // No walk the file holds is longer than the leap's range: a larger count ends
  // past the end all the same.
  const bool beyond = count > uint32_t(INT32_MAX);
  CcfxOrbLock lock;
  try {
    const bool whole = iterator->leap(beyond ? INT32_MAX : int32_t(count)) == 1;
    // For count 0x80000000 the leap gets INT32_MAX, and the answer is S_FALSE even if that leap
    // succeeds.
    return whole && !beyond ? S_OK : S_FALSE;
  } catch (int32_t) {
    return E_FAIL;
  }
}

HRESULT cfxOrbEnumReset(COrbIteratorBase* iterator) {
  CcfxOrbLock lock;
  try {
    iterator->reset();
  } catch (int32_t) {
    return E_FAIL;
  }
  return S_OK;
}

CcfxOrbEnumID::CcfxOrbEnumID(CcfxOrbStorage* storage, CcfxOrbQuery* query, COrbIteratorBase* iterator, int32_t kind)
    : storage_(storage), query_(query), iterator_(iterator), kind_(kind) {
  storage_->AddRef();
  if (query_ != nullptr) query_->AddRef();
}

CcfxOrbEnumID::~CcfxOrbEnumID() {
  CcfxOrbLock lock;
  // Cleared by hand because members are destroyed after this body, when the lock is already
  // released and the storage reference given up.
  iterator_.clear();
  CcfxOrbStorage* storage = storage_;
  storage_ = nullptr;
  storage->Release();
  if (CcfxOrbQuery* query = query_) {
    query_ = nullptr;
    query->Release();
  }
}

HRESULT CcfxOrbEnumID::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxEnumID) &&
      !cfxIsEqualGuid(iid, IID_CcfxOrbEnumID)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxEnumID*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbEnumID::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxOrbEnumID::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

int32_t CcfxOrbEnumID::NextOne(cfxID* id) {
  CcfxOrbLock lock;
  try {
    // -1 switches the class check off, for a missing query or one that includes subclasses; a
    // query for class 1000 alone gives 1000.
    const int32_t queryClass = query_ != nullptr && query_->subclasses == 0 ? query_->classID : -1;
    TOrbSwizzler<COrbPersistBase> record;
    iterator_->currentObject(record);
    while (record && !cfxOrbEnumKeepsRecord(record, kind_ != 0, queryClass)) iterator_->nextObject(record);
    if (!record) return 1;
    EOrbGuid identifier;
    if (!record->getValue(kIdentifierTag, kOrbGuidType, &identifier)) return 1;
    std::memcpy(id, identifier.fBytes, sizeof *id);
    iterator_->nextObject(record);
    return 0;
  } catch (int32_t) {
    return 1;
  }
}

HRESULT CcfxOrbEnumID::Next(uint32_t count, cfxID* ids, uint32_t* fetched) {
  if (fetched == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  if (count == 0) {
    // A failed count is reported as 0 with S_OK, so 0 does not prove an empty selection.
    try {
      *fetched = static_cast<uint32_t>(iterator_->getCount());
    } catch (int32_t) {
      *fetched = 0;
    }
    return S_OK;
  }
  if (ids == nullptr) return E_POINTER;
  uint32_t done = 0;
  while (done < count && NextOne(&ids[done]) == 0) ++done;
  *fetched = done;
  return done == count ? S_OK : S_FALSE;
}

HRESULT CcfxOrbEnumID::Skip(uint32_t count) { return cfxOrbEnumSkip(iterator_, count); }

HRESULT CcfxOrbEnumID::Reset() { return cfxOrbEnumReset(iterator_); }

HRESULT CcfxOrbEnumID::Clone(IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  *out = nullptr;
  // Holds the copied iterator through the early returns below; the clone adds its own use before
  // this one ends.
  TOrbSwizzler<COrbIteratorBase> copy;
  try {
    copy.assign(iterator_->clone());
  } catch (int32_t) {
    return E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_FAIL;
  }
  if (!copy) return E_FAIL;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory("virtual HRESULT CcfxOrbEnumID::Clone(IcfxEnumID**)");
  auto* clone = new (std::nothrow) CcfxOrbEnumID(storage_, query_, copy, kind_);
  if (clone == nullptr) return cfxOutOfMemory("virtual HRESULT CcfxOrbEnumID::Clone(IcfxEnumID**)");
  *out = clone;
  return S_OK;
}
