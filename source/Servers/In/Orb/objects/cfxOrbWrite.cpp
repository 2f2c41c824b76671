#include "source/Servers/In/Orb/objects/cfxOrbWrite.h"

#include <cstdlib>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbArray.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

bool cfxOrbTakesNoWrites(const CcfxOrbStorage* storage, const COrbPersistBase* record) {
  return cfxOrbIsGone(record) || storage->IsRemovalCommitted(record);
}

HRESULT cfxOrbCheckTarget(const COrbPersistBase* record) {
  if (cfxOrbIsGone(record)) return CFX_E_NOOBJECT;
  return CcfxOrbStorage::CheckRecordFlags(record, true);
}

HRESULT cfxOrbWriteAttribute(CcfxOrbStorage* storage, IcfxObject* owner, COrbPersistBase* record, cfxAttributeID id,
                             CcfxOrbMemberChange& change, cfxValue& oldValue, const cfxValue& newValue,
                             const char* signature) {
  if (cfxOrbTakesNoWrites(storage, record)) return CFX_E_NOOBJECT;
  try {
    if (!change.Write(record)) return CFX_E_NOATTRIBUTE;
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, signature);
  }
  const HRESULT recorded = storage->AppendModifyObjectChange(owner, id, &oldValue, &newValue);
  if (SUCCEEDED(recorded)) return recorded;
  try {
    change.Undo(record);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, signature);
  }
  return recorded;
}

// ---- a value of one engine type

namespace {

bool IsNumberOrGuid(uint8_t type) {
  switch (type) {
    case kOrbBooleanType:
    case kOrbCharType:
    case kOrbUShortType:
    case kOrbShortType:
    case kOrbULongType:
    case kOrbLongType:
    case kOrbLongLongType:
    case kOrbFloatType:
    case kOrbDoubleType:
    case kOrbLongDoubleType:
    case kOrbGuidType:
      return true;
    default:
      return false;
  }
}

}  // namespace

CcfxOrbValueChange::CcfxOrbValueChange(uint32_t tag, uint8_t type, const void* value)
    : tag_(tag), type_(type), value_(value) {}

CcfxOrbValueChange::~CcfxOrbValueChange() = default;

bool CcfxOrbValueChange::Write(COrbPersistBase* record) {
  // What the member holds, in its own type; none of the kinds below: refused, since
  // it could not be put back.
  const uint8_t kept = record->getTagType(tag_);
  static_assert(sizeof number_ >= sizeof(long double) && sizeof number_ >= sizeof(EOrbGuid));
  if (IsNumberOrGuid(kept)) {
    if (!record->getValue(tag_, kept, number_)) return false;
  } else if (kept == kOrbBlobUnicodeType) {
    text_ = std::make_unique<EOrbUnicode>();
    if (!record->getValue(tag_, kept, text_.get())) return false;
  } else if (kept == kOrbBlobType) {
    EOrbBlob* member = nullptr;
    if (!record->getValue(tag_, kept, &member) || member == nullptr) return false;
    const void* bytes = nullptr;
    // An old value that cannot be read could not be put back.
    if (FAILED(cfxBlobBytes(*member, &bytes))) OrbFailure(kOrbErrBadData, "Blob that cannot be read!");
    // Without an owner the copy takes no file space of its own.
    bytes_ = std::make_unique<EOrbBlob>();
    bytes_->createBlob(bytes, member->getLength());
  } else {
    return false;
  }
  kept_ = kept;
  return record->setValue(tag_, type_, value_);
}

void CcfxOrbValueChange::Undo(COrbPersistBase* record) {
  if (kept_ == kOrbBlobUnicodeType) {
    record->setValue(tag_, kept_, text_.get());
  } else if (kept_ == kOrbBlobType) {
    const EOrbBlob* slot = bytes_.get();
    record->setValue(tag_, kept_, &slot);
  } else {
    record->setValue(tag_, kept_, number_);
  }
}

// ---- a Blob member's bytes

CcfxOrbBytesChange::CcfxOrbBytesChange(uint32_t tag, void* bytes, int32_t length)
    : tag_(tag), bytes_(bytes), length_(length) {}

CcfxOrbBytesChange::~CcfxOrbBytesChange() {
  std::free(bytes_);
  std::free(old_);
}

bool CcfxOrbBytesChange::Write(COrbPersistBase* record) {
  // Only a Blob member takes bytes as they are. No index keys a Blob member (the
  // engine keys numbers, GUIDs and texts); one that did would have to follow the
  // change, so it is refused rather than left behind.
  if (record->getTagType(tag_) != kOrbBlobType) return false;
  COrbDatabase* database = record->getDatabase();
  if (database != nullptr && database->isTagKey(record->getClassID(), tag_)) return false;
  auto* blob = static_cast<EOrbBlob*>(record->getValuePtr(tag_, kOrbBlobType));
  if (blob == nullptr) return false;
  const void* kept = nullptr;
  // Old bytes that cannot be read could not be put back.
  if (FAILED(cfxBlobBytes(*blob, &kept))) OrbFailure(kOrbErrBadData, "Blob that cannot be read!");
  try {
    old_ = blob->exchangeBlob(bytes_, length_, oldLength_);
  } catch (int32_t) {
    if (bytes_ != nullptr && blob->getLoadedBytes() == bytes_) bytes_ = nullptr;
    throw;
  }
  bytes_ = nullptr;
  if (lent_ != nullptr) {
    lend_(*lent_, old_, oldLength_);
    old_ = nullptr;
  }
  return true;
}

void CcfxOrbBytesChange::Undo(COrbPersistBase* record) {
  auto* blob = static_cast<EOrbBlob*>(record->getValuePtr(tag_, kOrbBlobType));
  if (blob == nullptr) return;
  if (lent_ != nullptr) old_ = reclaim_(*lent_);
  int32_t newLength = 0;
  void* written = nullptr;
  try {
    written = blob->exchangeBlob(old_, old_ != nullptr ? oldLength_ : 0, newLength);
  } catch (int32_t) {
    if (old_ != nullptr && blob->getLoadedBytes() == old_) old_ = nullptr;
    throw;
  }
  old_ = nullptr;
  std::free(written);
}

// ---- a single reference

bool CcfxOrbReferenceChange::Write(COrbPersistBase* record) {
  auto* current = static_cast<COrbIDSwizzler*>(record->getValuePtr(tag_, kOrbIDSwizzlerType));
  if (current == nullptr) return false;
  if (!current->isEmpty()) {
    previousID_ = current->getTargetID();
    previous_.assign(current->isLoaded() ? current->getObject() : cfxOrbGetSwizzledObject(*current));
  }
  record->orphan(tag_, nullptr, false);
  if (target_ != nullptr && !record->adopt(tag_, target_)) {
    PutBack(record);
    return false;
  }
  return true;
}

void CcfxOrbReferenceChange::Undo(COrbPersistBase* record) {
  record->orphan(tag_, nullptr, false);
  PutBack(record);
}

void CcfxOrbReferenceChange::PutBack(COrbPersistBase* record) {
  if (previous_) {
    record->adopt(tag_, previous_);
  } else if (previousID_ != 0) {
    // A target that no longer exists leaves its ID, as the record had it.
    if (auto* reference = static_cast<COrbIDSwizzler*>(record->getValuePtr(tag_, kOrbIDSwizzlerType)))
      reference->assignIDSwizzlerByID(kOrbAnyClassID, previousID_);
  }
}
