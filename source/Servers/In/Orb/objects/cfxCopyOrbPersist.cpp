#include "source/Servers/In/Orb/objects/cfxCopyOrbPersist.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbCacheGrace.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"

namespace {

constexpr uint32_t kIdentifierTag = 0xE0C10001;
constexpr uint32_t kDatabaseMarkTag = 0xF2C00000;
constexpr uint32_t kUseCountTag = 0x5AC07563;
constexpr int32_t kConfiguredClassID = 20;
constexpr uint16_t kClassRecordFlag = 0x0100;
// Storage code 6 in bits 13-15 of a blob's tag: the blob holds 32-bit object IDs.
constexpr uint32_t kReferenceArrayStorageCode = 6;
constexpr const char* kSignature =
    "bool PrivateCopyOrbPersist(CopyMap&, TOrbSwizzler<COrbPersist>, BOOL, BOOL, TOrbSwizzler<COrbPersist>)";

bool IsReferenceArray(uint32_t tag) { return ((tag >> 13) & 7) == kReferenceArrayStorageCode; }

// Ends the copy at once; the report has been made.
struct OutOfMemory {};

// The target of a reference, loaded by ID when it is not in memory; null when the
// reference is empty or its record no longer exists.
COrbPersistBase* LoadTarget(COrbIDSwizzler& reference) {
  if (reference.isLoaded()) return reference.getObject();
  try {
    return reference.getIDSwizzlerObject(kOrbAnyClassID);
  } catch (int32_t code) {
    if (code == kOrbErrNotFound) return nullptr;
    throw;
  }
}

}  // namespace

// One copy: the map from source record ID to its copy, and everything the copy did
// that taking it back must undo.
class CcfxOrbRecordCopy::Copier {
 public:
  Copier(bool deepReferences, bool deepReferenceArrays)
      : deepReferences_(deepReferences), deepReferenceArrays_(deepReferenceArrays) {}

  HRESULT run(COrbPersistBase* source, COrbPersistBase* destination) {
    HRESULT status;
    try {
      copies_[source->getID()] = destination;
      status = copyMembers(source, destination);
    } catch (const OutOfMemory&) {
      status = E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
      status = cfxOutOfMemory(kSignature);
    } catch (int32_t code) {
      status = cfxOrbEngineFailure(code, kSignature);
    }
    if (FAILED(status)) takeBack();
    return status;
  }

 private:
  // A link the copy set, to be cleared again when the copy fails.
  struct Link {
    TOrbSwizzler<COrbPersistBase> owner;
    uint32_t tag;
    bool reference;                  // a single reference, else an ID array
    std::unique_ptr<EOrbBlob> prior;  // the array's value before the copy wrote it
  };

  // The first failure, or S_OK; the walk stops at the first failure.
  HRESULT copyMembers(COrbPersistBase* source, COrbPersistBase* destination) {
    COrbRecordMember* record = source->getMembers();
    if (record == nullptr) return S_OK;
    for (uint32_t position = 0;; ++position) {
      uint32_t index = position;
      const uint32_t tag = record->getEmbeddedTag(index);
      if (tag == kOrbSystemTag) return S_OK;
      if (!cfxOrbIsCopyableMember(tag)) continue;
      const uint8_t type = source->getTagType(tag);
      if (type != destination->getTagType(tag)) continue;
      const HRESULT status = copyMember(source, destination, tag, type);
      if (FAILED(status)) return status;
    }
  }

  HRESULT copyMember(COrbPersistBase* source, COrbPersistBase* destination, uint32_t tag, uint8_t type) {
    switch (type) {
      case kOrbLongType:
      case kOrbULongType:
        return copyValue<int32_t>(source, destination, tag, type);
      case kOrbDoubleType:
        return copyValue<double>(source, destination, tag, type);
      case kOrbGuidType:
        return copyValue<EOrbGuid>(source, destination, tag, type);
      case kOrbBlobUnicodeType: {
        EOrbUnicode text;
        if (source->getValue(tag, type, &text)) destination->setValue(tag, type, &text);
        return S_OK;
      }
      case kOrbBlobType:
        if (!IsReferenceArray(tag) || !deepReferenceArrays_) {
          EOrbBlob* blob = nullptr;
          if (source->getValue(tag, type, &blob) && blob != nullptr) destination->setValue(tag, type, &blob);
          return S_OK;
        }
        return deepReferences_ ? copyArray(source, destination, tag) : S_OK;
      case kOrbIDSwizzlerType:
        return deepReferences_ ? copyReference(source, destination, tag) : S_OK;
      case kOrbSetType:
        return E_FAIL;
      default:
        return S_OK;
    }
  }

  template <class T>
  static HRESULT copyValue(COrbPersistBase* source, COrbPersistBase* destination, uint32_t tag, uint8_t type) {
    T value{};
    if (source->getValue(tag, type, &value)) destination->setValue(tag, type, &value);
    return S_OK;
  }

  HRESULT copyReference(COrbPersistBase* source, COrbPersistBase* destination, uint32_t tag) {
    COrbIDSwizzler reference;
    if (!source->getValue(tag, kOrbIDSwizzlerType, &reference)) return S_OK;
    COrbPersistBase* target = LoadTarget(reference);
    // A target that is gone or pending removal is no object to the source either:
    // the copy's reference stays empty rather than name a live copy of it.
    if (target == nullptr || target->isTemporary() || !target->isPermanent()) {
      destination->orphan(tag, nullptr, false);
      return S_OK;
    }
    COrbPersistBase* copy = nullptr;
    const HRESULT status = copyOf(target, copy);
    if (FAILED(status)) return status;
    remember(destination, tag, true);
    destination->adopt(tag, copy);
    return S_OK;
  }

  HRESULT copyArray(COrbPersistBase* source, COrbPersistBase* destination, uint32_t tag) {
    EOrbBlob* blob = nullptr;
    if (!source->getValue(tag, kOrbBlobType, &blob) || blob == nullptr) return S_OK;
    const uint32_t count = static_cast<uint32_t>(blob->getLength()) / 4;
    if (count == 0) return S_OK;
    if (CFX_TEST_POINT_NT()) fail();
    std::unique_ptr<int32_t[]> ids(new (std::nothrow) int32_t[count]);
    if (!ids) fail();
    if (!blob->getBlobChunk(0, static_cast<int32_t>(count * 4), ids.get())) return CFX_E_NOOBJECT;
    std::vector<int32_t> copied;
    copied.reserve(count);
    COrbDatabase* database = source->getDatabase();
    for (uint32_t i = 0; i < count; ++i) {
      COrbPersistBase* target = findConfigured(database, ids[i]);
      if (target == nullptr) return CFX_E_NOOBJECT;
      COrbPersistBase* copy = nullptr;
      const HRESULT status = copyOf(target, copy);
      if (FAILED(status)) return status;
      CFX_TEST_POINT();
      copied.push_back(copy->getID());
    }
    if (CFX_TEST_POINT_NT()) fail();
    void* bytes = std::malloc(copied.size() * 4);
    if (bytes == nullptr) fail();
    std::memcpy(bytes, copied.data(), copied.size() * 4);
    EOrbBlob value;
    value.adoptBlob(bytes, static_cast<int32_t>(copied.size() * 4));
    EOrbBlob* slot = &value;
    remember(destination, tag, false);
    return destination->setValue(tag, kOrbBlobType, &slot) ? S_OK : CFX_E_NOATTRIBUTE;
  }

  // A configured record (class 20 or below) that is neither temporary nor a class
  // record; null otherwise. The search holds the record while the copy uses it.
  COrbPersistBase* findConfigured(COrbDatabase* database, int32_t id) {
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kOrbIdentityTag, &id, 2);
    if (!key || database == nullptr) return nullptr;
    COrbSwizzler found;
    database->findObject(found, kConfiguredClassID, true, key.getObject(), 0);
    auto* record = static_cast<COrbPersistBase*>(found.getObject());
    if (record == nullptr || (record->getFlags() & (kClassRecordFlag | kOrbTemporaryFlag)) != 0) return nullptr;
    held_.push_back(found);
    return record;
  }

  // The copy of target: the one made earlier in this copy, or a new record added to
  // target's database and filled by a recursive copy.
  HRESULT copyOf(COrbPersistBase* target, COrbPersistBase*& copy) {
    const auto known = copies_.find(target->getID());
    if (known != copies_.end()) {
      copy = known->second;
      return S_OK;
    }
    COrbSwizzler made;
    target->getAnother(made, nullptr);
    auto* record = static_cast<COrbPersistBase*>(made.getObject());
    if (record == nullptr) return E_FAIL;
    target->getDatabase()->addObject(record, true, nullptr);
    made_.push_back(made);
    copies_[target->getID()] = record;
    const HRESULT status = copyMembers(target, record);
    if (FAILED(status)) return status;
    GUID identifier;
    const HRESULT created = cfxCreateGuid(&identifier);
    if (FAILED(created)) return created;
    EOrbGuid value;
    std::memcpy(value.fBytes, &identifier, sizeof identifier);
    record->setValue(kIdentifierTag, kOrbGuidType, &value);
    copy = record;
    return S_OK;
  }

  void remember(COrbPersistBase* owner, uint32_t tag, bool reference) {
    Link link{TOrbSwizzler<COrbPersistBase>(owner), tag, reference, nullptr};
    if (!reference) {
      EOrbBlob* prior = nullptr;
      if (owner->getValue(tag, kOrbBlobType, &prior) && prior != nullptr) link.prior.reset(new EOrbBlob(*prior));
    }
    links_.push_back(std::move(link));
  }

  [[noreturn]] static void fail() {
    cfxOutOfMemory(kSignature);
    throw OutOfMemory{};
  }

 public:
  // Clears every link the copy set, newest first, then removes every record it made,
  // so that nothing it made stays in the database or is pointed to. Runs after any
  // failure, an engine error included: each step is tried whatever the one before
  // it did.
  void takeBack() noexcept {
    const CcfxOrbCacheGrace grace;
    for (auto link = links_.rbegin(); link != links_.rend(); ++link) {
      Attempt([&] {
        if (link->reference) {
          link->owner->orphan(link->tag, nullptr, false);
        } else if (link->prior) {
          EOrbBlob* slot = link->prior.get();
          link->owner->setValue(link->tag, kOrbBlobType, &slot);
        }
      });
    }
    links_.clear();
    for (auto record = made_.rbegin(); record != made_.rend(); ++record) {
      auto* object = static_cast<COrbPersistBase*>(record->getObject());
      Attempt([&] {
        if (COrbDatabase* database = object->getDatabase()) database->removeObject(object, true);
      });
    }
    made_.clear();
  }

 private:
  template <class Step>
  static void Attempt(Step step) noexcept {
    try {
      step();
    } catch (int32_t) {
    } catch (const std::bad_alloc&) {
    }
  }

  const bool deepReferences_;
  const bool deepReferenceArrays_;
  std::map<int32_t, COrbPersistBase*> copies_;
  std::vector<COrbSwizzler> made_;
  std::vector<COrbSwizzler> held_;
  std::vector<Link> links_;
};

bool cfxOrbIsCopyableMember(uint32_t tag) {
  switch (tag) {
    case kOrbIdentityTag:
    case kOrbVersionTag:
    case kDatabaseMarkTag:
    case kOrbReferenceCountTag:
    case kUseCountTag:
    case kIdentifierTag:
      return false;
    default:
      return true;
  }
}

CcfxOrbRecordCopy::CcfxOrbRecordCopy(bool deepReferences, bool deepReferenceArrays)
    : deepReferences_(deepReferences), deepReferenceArrays_(deepReferenceArrays) {}

CcfxOrbRecordCopy::~CcfxOrbRecordCopy() {
  if (!copier_) return;
  CcfxOrbLock lock;
  copier_->takeBack();
}

HRESULT CcfxOrbRecordCopy::Run(COrbPersistBase* source, COrbPersistBase* destination) {
  CcfxOrbLock lock;
  if (copier_) return E_UNEXPECTED;
  copier_.reset(new (std::nothrow) Copier(deepReferences_, deepReferenceArrays_));
  if (!copier_) return cfxOutOfMemory(kSignature);
  const HRESULT status = copier_->run(source, destination);
  if (FAILED(status)) copier_.reset();
  return status;
}

void CcfxOrbRecordCopy::Keep() { copier_.reset(); }

bool CopyOrbPersist(COrbPersistBase* source, BOOL deepReferences, BOOL deepReferenceArrays,
                    COrbPersistBase* destination) {
  CcfxOrbRecordCopy copy(deepReferences != 0, deepReferenceArrays != 0);
  if (FAILED(copy.Run(source, destination))) return false;
  copy.Keep();
  return true;
}
