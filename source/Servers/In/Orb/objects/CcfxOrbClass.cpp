// The stored class: identity, read-only attributes, types and metadata.
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Servers/In/Orb/objects/CcfxOrbBlob.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumAttributeID.h"
#include "source/Servers/In/Orb/objects/CcfxOrbMetaAttribute.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbArray.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"

namespace {

// Engine errors that reach an operation: out of memory is reported under the
// operation's own signature, anything else is a database failure.
#define CFX_CLASS_GUARD(signature, body)               \
  try {                                                \
    body                                               \
  } catch (int32_t code) {                             \
    return cfxOrbEngineFailure(code, signature);       \
  }

// Null means that getValue refused the tag as a blob; callers turn that into CFX_E_NOATTRIBUTE.
// The blob stays part of the record, so the pointer must not be freed, nor used once the record is
// replaced.
EOrbBlob* BlobOf(COrbPersistBase* record, uint32_t tag) {
  EOrbBlob* blob = nullptr;
  if (!record->getValue(tag, kOrbBlobType, &blob)) return nullptr;
  return blob;
}

// The engine's length is signed; zero or less counts as empty, so the divisions by element size
// below never see a huge unsigned number.
uint32_t LengthOf(const EOrbBlob& blob) { return blob.getLength() > 0 ? uint32_t(blob.getLength()) : 0u; }

// The class name as the stream carries it: every byte the locale cannot
// convert becomes '?'.
std::wstring WidenLossy(const char* text) {
  std::wstring wide;
  if (text == nullptr) return wide;
  std::mbstate_t state{};
  const char* at = text;
  const char* end = text + std::strlen(text);
  while (at < end) {
    wchar_t unit = 0;
    const size_t used = std::mbrtowc(&unit, at, size_t(end - at), &state);
    // mbrtowc answers -1 for an invalid sequence and -2 for one cut off by the end of the text.
    // Either way a single byte is consumed and the next one is tried afresh, so in a UTF-8 locale
    // the bytes 61 FF 62 come out as "a?b".
    if (used == size_t(-1) || used == size_t(-2) || used == 0) {
      wide.push_back(L'?');
      // After a failed conversion the shift state can't be relied on, so the next byte starts from
      // the initial state.
      state = std::mbstate_t{};
      ++at;
      continue;
    }
    wide.push_back(unit);
    at += used;
  }
  return wide;
}

// At most 254 characters of the metaclass's name.
std::string ClassNameOf(COrbPersistBase* record) {
  // A record without a metaclass, or a metaclass without a name, gives an empty string rather than
  // an error. The cut at 254 counts bytes, so it may split a multibyte character.
  COrbMetaClass* meta = record->getMetaClass();
  const char* name = meta != nullptr ? meta->getName() : nullptr;
  std::string text = name != nullptr ? name : "";
  if (text.size() > 254) text.resize(254);
  return text;
}

// Head of the metaclass's member list, which callers follow with getNext. Null when the metaclass
// or its member record is absent, so their loops simply run zero times.
COrbMember* FirstMember(COrbPersistBase* record) {
  COrbMetaClass* meta = record->getMetaClass();
  COrbRecordMember* members = meta != nullptr ? meta->getMembers() : nullptr;
  return members != nullptr ? members->getEmbeddedMembers() : nullptr;
}

}  // namespace

// Resolves a reference whose target may no longer exist: the engine's not-found error becomes
// null, which InternalGetReference reports as S_FALSE. Other engine errors are thrown on and must
// be caught by the caller's guard.
COrbPersistBase* cfxOrbGetSwizzledObject(COrbIDSwizzler& reference) {
  try {
    return reference.getIDSwizzlerObject(kOrbPersistClassID);
  } catch (int32_t code) {
    if (code == kOrbErrNotFound) return nullptr;
    throw;
  }
}

CcfxOrbClass::CcfxOrbClass(CcfxOrbStorage* storage, COrbPersistBase* record) : storage_(storage) {
  // Attaching the record to record_ is engine work and needs the database mutex, as does clearing
  // it in the destructor.
  CcfxOrbLock lock;
  record_.assign(record);
}

CcfxOrbClass::~CcfxOrbClass() {
  CcfxOrbLock lock;
  record_.clear();
}

// The class interfaces and IUnknown share one pointer, so a caller can compare identities.
// IID_CcfxOrbClass must keep answering the IcfxClassEx face, because CcfxOrbBlob's constructor
// casts down from exactly that type. The stream interface is another base and needs its own cast.
HRESULT CcfxOrbClass::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxClassEx) ||
      cfxIsEqualGuid(iid, IID_IcfxClass) || cfxIsEqualGuid(iid, IID_IcfxObject) ||
      cfxIsEqualGuid(iid, IID_CcfxOrbClass))
    *out = static_cast<IcfxClassEx*>(this);
  else if (cfxIsEqualGuid(iid, IID_IcfxPersistStream))
    *out = static_cast<IcfxPersistStream*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbClass::AddRef() { return uint32_t(references_.increment()); }

uint32_t CcfxOrbClass::Release() {
  // The count is kept in a local because the members are gone after the delete.
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return uint32_t(left);
}

// ---- identity

HRESULT CcfxOrbClass::GetID(cfxID* out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  // The identifier is read from the record once and then answered from id_. ReloadPersist clears
  // idKnown_, so the first call after a reload reads the new record. A failed read caches nothing
  // and is tried again next time.
  if (!idKnown_) {
    const HRESULT result = GetGuid(kOrbIdentifierTag, &id_);
    if (FAILED(result)) return result;
    idKnown_ = true;
  }
  *out = id_;
  return S_OK;
}

HRESULT CcfxOrbClass::GetClass(IcfxClass** out) {
  if (out == nullptr) return E_POINTER;
  // A class answers itself as its own class, with a reference the caller must release.
  AddRef();
  *out = this;
  return S_OK;
}

namespace {

constexpr const char* kGetTypesSignature =
    "HRESULT CcfxOrbClass::GetTypes(std::set<_GUID, std::less<_GUID>, std::allocator<_GUID> >&)";

// Counts type walks; only read and written under the database mutex. 64 bits
// so that a mark left by an old walk never equals a later walk's count.
uint64_t typeWalks = 0;

}  // namespace

// Walks from this class up the base chain and adds each identifier to types_. For a class D with
// base B and root R, the set gains D, B and R, and the walk ends with S_FALSE when R has a nil
// base. If B's base is set to D, the third step meets D already marked and ends with S_FALSE as
// well. A failed lookup of a base is returned as it is. Each step holds one reference on the
// current class.
HRESULT CcfxOrbClass::GatherTypes() {
  CcfxOrbLock lock;
  const uint64_t walk = ++typeWalks;
  CcfxOrbClass* current = this;
  current->AddRef();
  HRESULT result = S_OK;
  for (;;) {
    // "Base Class ID" is writable, so the chain may close on itself; a class
    // met twice ends the walk as a root would.
    if (current->walkMark_ == walk) {
      current->Release();
      result = S_FALSE;
      break;
    }
    current->walkMark_ = walk;
    cfxID id{};
    // A class whose identifier can't be read adds nothing to the set, but the walk still goes on
    // to its base.
    if (SUCCEEDED(current->GetID(&id))) {
      try {
        CFX_TEST_POINT();
        types_.insert(id);
      } catch (const std::bad_alloc&) {
        current->Release();
        return cfxOutOfMemory(kGetTypesSignature);
      }
    }
    CcfxOrbClass* base = nullptr;
    result = current->FindBaseClass(&base);
    // The base arrives with its own reference, so the current class can be let go now, but not
    // before, since FindBaseClass runs on it.
    current->Release();
    if (result != S_OK) break;
    current = base;
  }
  return result;
}

HRESULT CcfxOrbClass::GetTypes(cfxIDSet& types) {
  CcfxOrbLock lock;
  HRESULT result = S_OK;
  if (types.empty()) result = GatherTypes();
  // S_FALSE is how a walk normally ends, and it is passed on to the caller. Test the answer with
  // FAILED rather than against S_OK.
  if (FAILED(result)) return result;
  try {
    types = types_;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kGetTypesSignature);
  }
  return result;
}

// Answers the index of the first listed class that is this class or one of its bases. For a list
// of two where only the second is in the chain, out becomes 1 with S_OK. Without a match it stays
// -1 and the answer is S_FALSE.
HRESULT CcfxOrbClass::IsType(uint32_t count, cfxID* classes, int32_t* out) {
  if (out == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  if (classes == nullptr) return E_POINTER;
  *out = -1;
  CcfxOrbLock lock;
  // The type set itself answers: the walk only adds to it, and nothing else
  // changes it while the lock is held.
  const HRESULT result = GatherTypes();
  if (FAILED(result)) return result;
  for (uint32_t i = 0; i < count; ++i) {
    if (types_.count(classes[i]) != 0) {
      *out = int32_t(i);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Check, Commit and Revert answer E_FAIL, as a class holds no edit of its own to act on; the one
// permitted setter writes straight to the record.
HRESULT CcfxOrbClass::Check(IcfxError** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_FAIL;
}

HRESULT CcfxOrbClass::Commit(IcfxError** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_FAIL;
}

HRESULT CcfxOrbClass::Revert() { return E_FAIL; }

HRESULT CcfxOrbClass::EnumAttributes(IcfxEnumAttributeID** out) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbClass::InternalEnumAttributes(CcfxOrbEnumAttributeID**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  COrbMember* first = nullptr;
  // The guard's braces close before the allocation, so only engine errors are handled by it. A
  // record without members gives a null first member, and an enumerator is still made.
  CFX_CLASS_GUARD(kSignature, first = FirstMember(record_);)
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* enumerator = new (std::nothrow) CcfxOrbEnumAttributeID(first, 0);
  if (enumerator == nullptr) return cfxOutOfMemory(kSignature);
  *out = enumerator;
  return S_OK;
}

// ---- setters: a class is read-only, except for its parent

HRESULT CcfxOrbClass::SetI32(cfxAttributeID, int32_t) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetU32(cfxAttributeID, uint32_t) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetF64(cfxAttributeID, double) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetString(cfxAttributeID, const wchar_t*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetBlob(cfxAttributeID, IcfxBlob*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetReference(cfxAttributeID, IcfxObject*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetI32Array(cfxAttributeID, uint32_t, int32_t*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetU32Array(cfxAttributeID, uint32_t, uint32_t*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetF64Array(cfxAttributeID, uint32_t, double*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetGuidArray(cfxAttributeID, uint32_t, GUID*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetStringArray(cfxAttributeID, uint32_t, wchar_t**) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::AddToReferenceArray(cfxAttributeID, IcfxObject*) { return CFX_E_READONLY; }
HRESULT CcfxOrbClass::RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) { return CFX_E_READONLY; }

// The base class is the one attribute that can be changed. The GUID goes directly into the record,
// with no entry in a change list. No cache needs clearing here, since FindBaseClass reads the
// attribute each time and compares it with the base it remembers.
HRESULT CcfxOrbClass::SetGuid(cfxAttributeID id, GUID value) {
  if (id != kOrbBaseClassTag) return CFX_E_READONLY;
  CcfxOrbLock lock;
  EOrbGuid stored;
  std::memcpy(stored.fBytes, &value, sizeof stored.fBytes);
  CFX_CLASS_GUARD("virtual HRESULT CcfxOrbClass::SetGuid(cfxAttributeID, GUID)",
                  return record_->setValue(id, kOrbGuidType, &stored) ? S_OK : CFX_E_NOATTRIBUTE;)
}

// ---- getters

namespace {

// Shared body of the number getters. The type code passed in must be the one that belongs to T, as
// the engine writes straight into out. The output is zeroed both before the read and after a
// refused one, so a caller who ignores CFX_E_NOATTRIBUTE sees 0.
template <class T>
HRESULT ReadNumber(COrbPersistBase* record, cfxAttributeID id, uint8_t type, T* out, const char* signature) {
  if (out == nullptr) return E_POINTER;
  *out = T{};
  CcfxOrbLock lock;
  CFX_CLASS_GUARD(signature, if (record->getValue(id, type, out)) return S_OK; *out = T{}; return CFX_E_NOATTRIBUTE;)
}

}  // namespace

HRESULT CcfxOrbClass::GetI32(cfxAttributeID id, int32_t* out) {
  return ReadNumber(record_, id, kOrbLongType, out, "virtual HRESULT CcfxOrbClass::GetI32(cfxAttributeID, i32*)");
}

HRESULT CcfxOrbClass::GetU32(cfxAttributeID id, uint32_t* out) {
  return ReadNumber(record_, id, kOrbULongType, out, "virtual HRESULT CcfxOrbClass::GetU32(cfxAttributeID, u32*)");
}

HRESULT CcfxOrbClass::GetF64(cfxAttributeID id, double* out) {
  return ReadNumber(record_, id, kOrbDoubleType, out, "virtual HRESULT CcfxOrbClass::GetF64(cfxAttributeID, f64*)");
}

// Unlike the number getters, this leaves the output untouched on failure, so internal callers such
// as FindBaseClass and Save start from a zeroed GUID. It is also the uncached read behind GetID.
HRESULT CcfxOrbClass::GetGuid(cfxAttributeID id, GUID* out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  EOrbGuid stored;
  CFX_CLASS_GUARD("virtual HRESULT CcfxOrbClass::GetGuid(cfxAttributeID, GUID*)",
                  if (!record_->getValue(id, kOrbGuidType, &stored)) return CFX_E_NOATTRIBUTE;)
  std::memcpy(out, stored.fBytes, sizeof *out);
  return S_OK;
}

HRESULT CcfxOrbClass::GetString(cfxAttributeID id, wchar_t** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  // The engine's string value lives only inside the guard's block, so its text is copied here
  // before the caller's duplicate is made.
  std::wstring text;
  CFX_CLASS_GUARD("virtual HRESULT CcfxOrbClass::GetString(cfxAttributeID, wchar_t**)",
                  EOrbUnicode value; if (!record_->getValue(id, kOrbBlobUnicodeType, &value)) return CFX_E_NOATTRIBUTE;
                  text.assign(value.text());)
  return cfxDuplicateString2(text.c_str(), out);
}

HRESULT CcfxOrbClass::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbClass::InternalGetBlob(cfxAttributeID, CcfxOrbBlob**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  // The attribute is looked up only to prove that it exists. The blob object gets the tag and this
  // class, not the pointer, and finds the bytes again on each call.
  CFX_CLASS_GUARD(kSignature, if (BlobOf(record_, id) == nullptr) return CFX_E_NOATTRIBUTE;)
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The blob starts with a count of 1, which passes to the caller. Its constructor takes the
  // database lock again while it is held here, so that lock has to be re-entrant.
  auto* blob = new (std::nothrow) CcfxOrbBlob(id, static_cast<IcfxClassEx*>(this));
  if (blob == nullptr) return cfxOutOfMemory(kSignature);
  *out = blob;
  return S_OK;
}

// Answers CFX_E_NOATTRIBUTE when the tag is not a reference, and S_FALSE with null when the
// reference is empty or its target is gone. Otherwise a new wrapper goes to the caller, so two
// calls for the same target give two different objects. The caller must pass a valid out.
HRESULT CcfxOrbClass::InternalGetReference(cfxAttributeID id, CcfxOrbObject** out) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbClass::InternalGetReference(cfxAttributeID, CcfxOrbObject**)";
  *out = nullptr;
  CcfxOrbLock lock;
  COrbPersistBase* target = nullptr;
  // The tag type is checked before the untyped value pointer is cast to a swizzler. A target
  // already in memory is used directly; otherwise resolving it may load it and may throw, which is
  // why this stays inside the guard.
  CFX_CLASS_GUARD(kSignature,
                  if (record_->getTagType(id) != kOrbIDSwizzlerType) return CFX_E_NOATTRIBUTE;
                  auto* reference = static_cast<COrbIDSwizzler*>(record_->getValuePtr(id, kOrbIDSwizzlerType));
                  if (reference == nullptr) return CFX_E_NOATTRIBUTE;
                  if (reference->isEmpty()) return S_FALSE;
                  target = reference->isLoaded() ? reference->getObject() : cfxOrbGetSwizzledObject(*reference);)
  if (target == nullptr) return S_FALSE;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* object = new (std::nothrow) CcfxOrbObject(storage_, target);
  if (object == nullptr) return cfxOutOfMemory(kSignature);
  *out = object;
  return S_OK;
}

HRESULT CcfxOrbClass::GetReference(cfxAttributeID id, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbObject* object = nullptr;
  const HRESULT result = InternalGetReference(id, &object);
  *out = result == S_OK ? static_cast<IcfxObjectWithOrbID*>(object) : nullptr;
  return result;
}

// With capacity 0 only the element count is wanted: a 16-byte blob holds 4 integers, 2 doubles or
// 1 GUID. Bytes that don't fill a whole element are not counted, so 10 bytes give 2 integers. A
// null buffer is accepted in that case alone.
template <class T>
HRESULT CcfxOrbClass::GetNumericArray(cfxAttributeID id, uint32_t capacity, T* buffer, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  if (capacity != 0 && buffer == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  CFX_CLASS_GUARD("HRESULT CcfxOrbClass::GetArray(cfxAttributeID, u32, T*, u32*)",
                  EOrbBlob* blob = BlobOf(record_, id); if (blob == nullptr) return CFX_E_NOATTRIBUTE;
                  if (capacity == 0) {
                    *count = LengthOf(*blob) / sizeof(T);
                    return S_OK;
                  } return cfxBlobToArray<T>(*blob, capacity, buffer, *count);)
}

HRESULT CcfxOrbClass::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) {
  return GetNumericArray(id, capacity, buffer, count);
}
HRESULT CcfxOrbClass::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) {
  return GetNumericArray(id, capacity, buffer, count);
}
HRESULT CcfxOrbClass::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) {
  return GetNumericArray(id, capacity, buffer, count);
}
HRESULT CcfxOrbClass::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) {
  return GetNumericArray(id, capacity, buffer, count);
}

HRESULT CcfxOrbClass::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  if (capacity != 0 && buffer == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  // Strings differ in length, so the count can't come from dividing the byte length as it does for
  // numbers; the blob helper has to work it out.
  CFX_CLASS_GUARD("HRESULT CcfxOrbClass::GetStringArray(cfxAttributeID, u32, wchar_t**, u32*)",
                  EOrbBlob* blob = BlobOf(record_, id); if (blob == nullptr) return CFX_E_NOATTRIBUTE;
                  if (capacity == 0) {
                    *count = cfxBlobCount(*blob, 0);
                    return S_OK;
                  } return cfxBlobToArray<wchar_t*>(*blob, capacity, buffer, *count);)
}

// Counts 4-byte elements, so a 12-byte blob gives 3. This fits the reference arrays, whose
// elements are 32-bit record IDs, and GetReferenceArray relies on it for capacity 0. The external
// attribute ID is translated to the engine's tag first.
HRESULT CcfxOrbClass::GetArrayCount(cfxAttributeID id, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  const uint32_t tag = cfxAttributeIDExternalToInternal(id);
  CFX_CLASS_GUARD("HRESULT CcfxOrbClass::GetArrayCount(cfxAttributeID, u32*)",
                  if (record_->getTagDataType(tag) != kOrbBlobDataTypeCode) return CFX_E_TYPEMISMATCH;
                  EOrbBlob* blob = BlobOf(record_, tag); if (blob == nullptr) return CFX_E_NOATTRIBUTE;
                  *count = LengthOf(*blob) / 4; return S_OK;)
}

// Turns record IDs into wrappers, packed at the front of objects. For IDs 5, 9 and 12 where 9 is
// not found, slots 0 and 1 hold 5 and 12, count is 2 and the answer is S_FALSE. Repeated IDs each
// get a wrapper of their own. The array needs room for n pointers, and slots past count are not
// written.
HRESULT CcfxOrbClass::InternalGetIDReferenceArray(int32_t* ids, uint32_t n, CcfxOrbObject** objects,
                                                  uint32_t* count) {
  static constexpr const char* kSignature =
      "HRESULT CcfxOrbClass::InternalGetIDReferenceArray(long int*, u32, CcfxOrbObject**, u32*)";
  CcfxOrbLock lock;
  *count = 0;
  COrbDatabase* database = record_->getDatabase();
  uint32_t made = 0;
  for (uint32_t i = 0; i < n; ++i) {
    TOrbSwizzler<COrbPersistBase> found;
    try {
      COrbPersistBase::FindByID(found, database, kOrbConfiguredClassID, ids[i], true, 0);
    } catch (int32_t code) {
      // Not found is an expected result and leaves the slot out. Any other engine error undoes the
      // whole call: the wrappers made so far are released and count stays 0, so the caller has
      // nothing to clean up.
      if (code != kOrbErrNotFound) {
        for (uint32_t j = 0; j < made; ++j) {
          objects[j]->Release();
          objects[j] = nullptr;
        }
        return cfxOrbEngineFailure(code, kSignature);
      }
    }
    if (!found.isSet()) continue;
    CcfxOrbObject* object = nullptr;
    if (!CFX_TEST_POINT_NT()) object = new (std::nothrow) CcfxOrbObject(storage_, found.getObject());
    if (object == nullptr) {
      for (uint32_t j = 0; j < made; ++j) {
        objects[j]->Release();
        objects[j] = nullptr;
      }
      return cfxOutOfMemory(kSignature);
    }
    objects[made++] = object;
  }
  *count = made;
  return made == n ? S_OK : S_FALSE;
}

// Works in two steps: the stored IDs are copied out of the blob, then resolved into objects, which
// reach the caller's buffer only on success. S_FALSE tells of IDs that could not be found, not of
// a short buffer: 10 stored IDs with capacity 4 give the first 4 and S_OK if all of them resolve.
HRESULT CcfxOrbClass::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer, uint32_t* count) {
  static constexpr const char* kSignature =
      "virtual HRESULT CcfxOrbClass::GetReferenceArray(cfxAttributeID, u32, IcfxObject**, u32*)";
  if (count == nullptr) return E_POINTER;
  if (capacity == 0) return GetArrayCount(id, count);
  if (buffer == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  // The first slot is cleared ahead of the checks that may fail, so a caller looking at it after
  // an error or an empty array finds null.
  buffer[0] = nullptr;
  *count = 0;
  const uint32_t tag = cfxAttributeIDExternalToInternal(id);
  std::vector<int32_t> ids;
  try {
    if (record_->getTagDataType(tag) != kOrbBlobDataTypeCode) return CFX_E_TYPEMISMATCH;
    EOrbBlob* blob = BlobOf(record_, tag);
    if (blob == nullptr) return CFX_E_NOATTRIBUTE;
    // Sized by what is stored, never by the caller's capacity.
    const uint32_t stored = LengthOf(*blob) / 4;
    const uint32_t wanted = stored < capacity ? stored : capacity;
    // An empty array is a success with count 0, and it returns before any allocation.
    if (wanted == 0) return S_OK;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    ids.resize(wanted);
    uint32_t copied = 0;
    if (const HRESULT read = cfxBlobToArray<int32_t>(*blob, wanted, ids.data(), copied); FAILED(read)) return read;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // This array only holds the pointers; freeing it releases no object. The references move to the
  // caller's buffer in the loop below.
  std::unique_ptr<CcfxOrbObject*[]> objects(new (std::nothrow) CcfxOrbObject*[ids.size()]);
  if (objects == nullptr) return cfxOutOfMemory(kSignature);
  uint32_t made = 0;
  const HRESULT result = InternalGetIDReferenceArray(ids.data(), uint32_t(ids.size()), objects.get(), &made);
  if (FAILED(result)) {
    buffer[0] = nullptr;
    return result;
  }
  for (uint32_t i = 0; i < made; ++i) buffer[i] = static_cast<IcfxObjectWithOrbID*>(objects[i]);
  *count = made;
  return result;
}

HRESULT CcfxOrbClass::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return CFX_E_TYPEMISMATCH;
}

HRESULT CcfxOrbClass::Clone(BOOL, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_FAIL;
}

HRESULT CcfxOrbClass::GetAccess(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = 25;
  return S_OK;
}

HRESULT CcfxOrbClass::SetAccess(uint32_t) { return E_NOTIMPL; }

// The answer is the storage's own, including the reference the caller has to release.
HRESULT CcfxOrbClass::GetStorage(IcfxStorage** out) {
  return storage_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out));
}

// ---- class interface

HRESULT CcfxOrbClass::GetName(wchar_t** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  // The name has at most 254 bytes, so at one unit per byte plus the terminator it takes 255 of
  // the 256 places in the buffer below.
  std::string name;
  CFX_CLASS_GUARD("virtual HRESULT CcfxOrbClass::GetName(wchar_t**)", name = ClassNameOf(record_);)
  wchar_t wide[256];
  return cfxDuplicateString2(cfxOrbMemberNameToWide(wide, name.c_str()), out);
}

HRESULT CcfxOrbClass::GetBaseClass(IcfxClass** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbClass* found = nullptr;
  // FindBaseClass sets found to null before anything else, so out is null both for a root class
  // (S_FALSE) and on failure. On success its reference passes to the caller.
  const HRESULT result = FindBaseClass(&found);
  *out = found;
  return result;
}

// Answers the base with a reference for the caller, or S_FALSE when the stored base is nil.
// GatherTypes takes that S_FALSE as the end of the chain.
HRESULT CcfxOrbClass::FindBaseClass(CcfxOrbClass** out) {
  *out = nullptr;
  CcfxOrbLock lock;
  cfxID base{};
  HRESULT result = GetGuid(kOrbBaseClassTag, &base);
  if (FAILED(result)) return result;
  if (cfxIsNilGuid(base)) return S_FALSE;
  // The remembered base counts only while two things hold: the record still names the same base
  // ID, and the storage's count of class cache drops is the one noted with it. Otherwise the
  // pointer could refer to a class that has been let go, so the storage is asked again.
  if (base_ != nullptr && baseDrops_ == storage_->ClassCacheDrops() && cfxIsEqualGuid(base, baseID_)) {
    base_->AddRef();
    *out = base_;
    return S_OK;
  }
  CcfxOrbClass* found = nullptr;
  result = storage_->InternalGetClass(base, &found);
  if (FAILED(result)) return result;
  // ID, pointer and drop count must be stored together, and only after a lookup that didn't fail,
  // because the test above trusts them as one set.
  baseID_ = base;
  base_ = found;
  baseDrops_ = storage_->ClassCacheDrops();
  *out = found;
  return result;
}

HRESULT CcfxOrbClass::GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) {
  static constexpr const char* kSignature =
      "HRESULT CcfxOrbClass::InternalGetMetaAttribute(cfxAttributeID, CcfxOrbMetaAttribute**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  COrbMember* member = nullptr;
  // Metadata is keyed by the engine's tag, so the external ID is translated before the lookup.
  CFX_CLASS_GUARD(kSignature, COrbMetaClass* meta = record_->getMetaClass();
                  if (meta != nullptr) member = meta->getMember(cfxAttributeIDExternalToInternal(id));)
  if (member == nullptr) return CFX_E_NOATTRIBUTE;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* attribute = new (std::nothrow) CcfxOrbMetaAttribute(member);
  if (attribute == nullptr) return cfxOutOfMemory(kSignature);
  *out = attribute;
  return S_OK;
}

HRESULT CcfxOrbClass::EnumMetaAttributes(IcfxEnumAttributeID** out) {
  static constexpr const char* kSignature =
      "HRESULT CcfxOrbClass::InternalEnumMetaAttributes(CcfxOrbEnumAttributeID**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  COrbMember* first = nullptr;
  COrbMetaClass* parent = nullptr;
  // Both a metaclass and its superclass are required here, and a class lacking either is answered
  // as a database failure. GetOwnAttributeCount, in contrast, accepts a missing superclass.
  CFX_CLASS_GUARD(kSignature, COrbMetaClass* meta = record_->getMetaClass(); if (meta == nullptr) return CFX_E_DATABASE;
                  first = FirstMember(record_); parent = meta->getSuper(0);)
  if (parent == nullptr) return CFX_E_DATABASE;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* enumerator = new (std::nothrow) CcfxOrbEnumMetaAttributeID(parent, first);
  if (enumerator == nullptr) return cfxOutOfMemory(kSignature);
  *out = enumerator;
  return S_OK;
}

// ---- server-side extension

HRESULT CcfxOrbClass::Operation47(uint32_t) { return S_OK; }
HRESULT CcfxOrbClass::Operation48(uint32_t) { return S_OK; }

HRESULT CcfxOrbClass::GetDatabaseClassID(int32_t* out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  *out = record_->getClassID();
  return S_OK;
}

HRESULT CcfxOrbClass::Operation50(int32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = -1;
  return S_OK;
}

HRESULT CcfxOrbClass::Operation51(int32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = -1;
  return S_OK;
}

HRESULT CcfxOrbClass::Operation52(int32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = 0;
  return S_OK;
}

HRESULT CcfxOrbClass::Operation53(uint32_t) { return E_NOTIMPL; }
HRESULT CcfxOrbClass::Operation54(uint32_t) { return E_NOTIMPL; }

// ---- metadata and the class stream

int32_t CcfxOrbClass::GetOwnAttributeCount() {
  CcfxOrbLock lock;
  if (ownAttributes_ >= 0) return ownAttributes_;
  COrbMetaClass* meta = record_->getMetaClass();
  COrbMetaClass* parent = meta != nullptr ? meta->getSuper(0) : nullptr;
  int32_t own = 0;
  for (COrbMember* member = FirstMember(record_); member != nullptr; member = member->getNext())
    if (!cfxOrbIsSystemMember(member) && (parent == nullptr || parent->getMember(member->getTag()) == nullptr))
      ++own;
  ownAttributes_ = own;
  return own;
}

HRESULT CcfxOrbClass::SaveMetaAttributes(IcfxOutputStream* stream) {
  // The count goes out ahead of the entries, so the loop below must skip exactly the members
  // GetOwnAttributeCount skips. A change to one filter without the other would make the stream
  // announce a wrong number of entries.
  HRESULT result = stream->WriteU32(uint32_t(GetOwnAttributeCount()));
  if (FAILED(result)) return result;
  COrbMetaClass* meta = record_->getMetaClass();
  COrbMetaClass* parent = meta != nullptr ? meta->getSuper(0) : nullptr;
  for (COrbMember* member = FirstMember(record_); member != nullptr; member = member->getNext()) {
    if (cfxOrbIsSystemMember(member) || (parent != nullptr && parent->getMember(member->getTag()) != nullptr))
      continue;
    std::string name = member->getName() != nullptr ? member->getName() : "";
    if (name.size() > 254) name.resize(254);
    // Each entry is written as external ID, name, value type and flags, in that order. The first
    // failing write ends the save and leaves the earlier ones in the stream.
    if (FAILED(result = stream->WriteU32(cfxAttributeIDInternalToExternal(member->getTag())))) return result;
    if (FAILED(result = stream->WriteString(WidenLossy(name.c_str()).c_str()))) return result;
    if (FAILED(result = stream->WriteI32(int32_t(cfxOrbMemberTypeToValueType(member->getType(), member->getTag())))))
      return result;
    if (FAILED(result = stream->WriteI32(int32_t(cfxOrbMemberFlags(uint32_t(member->getStorage())))))) return result;
  }
  return S_OK;
}

// Writes the values of all members except the system ones, inherited members included, unlike
// SaveMetaAttributes. They are gathered first because the count has to precede them and because
// they go out in tag order.
HRESULT CcfxOrbClass::SaveAttributes(IcfxOutputStream* stream) {
  std::vector<COrbMember*> members;
  try {
    for (COrbMember* member = FirstMember(record_); member != nullptr; member = member->getNext()) {
      if (cfxOrbIsSystemMember(member)) continue;
      CFX_TEST_POINT();
      members.push_back(member);
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxOrbClass::SaveAttributes(IcfxOutputStream*)");
  }
  // Only the local pointers are sorted; the metaclass's own list keeps its order. Sorting by tag
  // makes the output independent of the order in which that list is linked.
  std::sort(members.begin(), members.end(),
            [](const COrbMember* a, const COrbMember* b) { return a->getTag() < b->getTag(); });
  HRESULT result = stream->WriteU32(uint32_t(members.size()));
  if (FAILED(result)) return result;
  for (COrbMember* member : members) {
    if (FAILED(result = stream->WriteULong(cfxAttributeIDInternalToExternal(member->getTag())))) return result;
    if (FAILED(result = SaveMemberValue(record_, member, stream))) return result;
  }
  return S_OK;
}

// Writes identifier, name, base class and record ID, then the descriptions of the class's own
// attributes, then the values. The order is the stream's format, so a step can't be moved without
// changing it. The lock is held throughout, so the parts come from the same record. Nothing is
// taken back on failure; the stream keeps what was written.
HRESULT CcfxOrbClass::Save(IcfxOutputStream* stream) {
  static constexpr const char* kSignature = "virtual HRESULT CcfxOrbClass::Save(IcfxOutputStream*)";
  if (stream == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  HRESULT result = stream->WriteU32(1);
  if (FAILED(result)) return result;
  cfxID identifier{};
  cfxID base{};
  // A read failure of either GUID is answered as plain E_FAIL, whatever the getter reported.
  if (FAILED(GetGuid(kOrbIdentifierTag, &identifier)) || FAILED(GetGuid(kOrbBaseClassTag, &base))) return E_FAIL;
  std::string name;
  CFX_CLASS_GUARD(kSignature, name = ClassNameOf(record_);)
  if (FAILED(result = stream->WriteGuid(identifier))) return result;
  if (FAILED(result = stream->WriteString(WidenLossy(name.c_str()).c_str()))) return result;
  if (FAILED(result = stream->WriteGuid(base))) return result;
  if (FAILED(result = stream->WriteI32(record_->getID()))) return result;
  // Walking the members and reading their values can raise engine errors, so both parts run inside
  // the guard, while write failures come back as results.
  CFX_CLASS_GUARD(kSignature, result = SaveMetaAttributes(stream); if (FAILED(result)) return result;
                  return SaveAttributes(stream);)
}

HRESULT CcfxOrbClass::Load(IcfxInputStream*) { return E_NOTIMPL; }

// Looks the same record up again by class ID and record ID in the given database and switches to
// what is found. The cached identifier is dropped with the old record, so GetID reads it anew.
// Engine errors are swallowed and the answer is S_OK in every case, so the result doesn't tell
// whether the record was replaced.
HRESULT CcfxOrbClass::ReloadPersist(COrbDatabase* database) {
  CcfxOrbLock lock;
  try {
    TOrbSwizzler<COrbPersistBase> found;
    COrbPersistBase::FindByID(found, database, record_->getClassID(), record_->getID(), false, 0);
    // A class whose record is gone keeps the one it has rather than none.
    if (found.isSet()) {
      record_.assign(found.getObject());
      idKnown_ = false;
    }
  } catch (int32_t) {
  }
  return S_OK;
}
