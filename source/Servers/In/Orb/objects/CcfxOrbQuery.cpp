/*
 * Turns a caller's typed attribute conditions into equality keys gathered under one combined key,
 * which the constructor creates before a term can be added. The numeric and GUID methods pick a
 * key class for their value type and pass the value's address to AddTerm; both string methods
 * first go through AddStringTermHelper, which builds the engine's text object. AddTerm makes the
 * key and attaches it under the database lock, turning the engine's thrown codes into HRESULTs.
 * Reference counting decides when the query, and with it the combined key, goes away.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"

#include <cstring>
#include <new>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

namespace {

// The key factory's last argument for every key of the storage: equality.
constexpr int32_t kEqual = 2;

}  // namespace

CcfxOrbQuery::CcfxOrbQuery(int32_t classID, BOOL includeSubclasses, cfxQueryOperator op) : _cfxOrbQuery{} {
  CcfxOrbLock lock;
  COrbKeyBase::GetByClassID(key_, op == 0 ? kOrbAndKeyClassID : kOrbOrKeyClassID, kOrbSystemTag, nullptr, kEqual);
  // A constructor has no HRESULT to return, so failure leaves by exception. AddTerm relies on this
  // and uses key_ without a null check.
  if (!key_) OrbFailure(kOrbErrNoMemory, nullptr);
  // The parameters classID and op hide the record members of the same name; without this-> each
  // would be assigned to itself.
  this->classID = classID;
  subclasses = includeSubclasses;
  this->op = op;
  termCount = 0;
  terms = nullptr;
}

CcfxOrbQuery::~CcfxOrbQuery() {
  CcfxOrbLock lock;
  // Cleared by hand because members are destroyed only after this body ends, when the local lock
  // has already been released.
  key_.clear();
}

HRESULT CcfxOrbQuery::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // The first three IDs all get the same IcfxQuery2 pointer; only IID_CcfxOrbQuery gets the class
  // pointer, so a caller must cast to the type that matches the ID it asked for.
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxQuery) &&
      !cfxIsEqualGuid(iid, IID_IcfxQuery2) && !cfxIsEqualGuid(iid, IID_CcfxOrbQuery)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = cfxIsEqualGuid(iid, IID_CcfxOrbQuery) ? static_cast<void*>(this)
                                                    : static_cast<void*>(static_cast<IcfxQuery2*>(this));
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbQuery::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxOrbQuery::Release() {
  // Kept in a local because references_ is gone once the object has deleted itself.
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

// Out of memory, real or simulated, answers E_OUTOFMEMORY after the report; any other
// engine failure answers CFX_E_DATABASE. Either way the combined key is unchanged.
HRESULT CcfxOrbQuery::AddTerm(int32_t keyClass, cfxAttributeID id, const void* value, const char* signature,
                              bool caseSensitive) {
  try {
    // Declared inside the try, so unwinding releases this lock before a handler reports the
    // failure.
    CcfxOrbLock lock;
    CFX_TEST_POINT();
    TOrbSwizzler<COrbKey> term;
    COrbKeyBase::GetByClassID(term, keyClass, id, value, kEqual);
    if (!term) return E_FAIL;
    if (!caseSensitive) term->setCaseSensitive(false);
    // The unchecked cast holds because the constructor only ever requests an And or an Or key.
    static_cast<COrbComplexKeyBase*>(key_.getObject())->addTerm(term.getObject(), -1);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  } catch (int32_t code) {
    return code == kOrbErrNoMemory ? cfxOutOfMemory(signature) : CFX_E_DATABASE;
  }
}

HRESULT CcfxOrbQuery::AddI32Term(cfxAttributeID id, int32_t value) {
  // Key class and value type must be changed together: AddTerm takes an untyped pointer, so the
  // compiler cannot catch a mismatch.
  return AddTerm(OrbTypedKeyClassID(kOrbLongType), id, &value,
                 "virtual HRESULT CcfxOrbQuery::AddI32Term(cfxAttributeID, i32)", true);
}

HRESULT CcfxOrbQuery::AddU32Term(cfxAttributeID id, uint32_t value) {
  return AddTerm(OrbTypedKeyClassID(kOrbULongType), id, &value,
                 "virtual HRESULT CcfxOrbQuery::AddU32Term(cfxAttributeID, u32)", true);
}

HRESULT CcfxOrbQuery::AddF64Term(cfxAttributeID id, double value) {
  return AddTerm(OrbTypedKeyClassID(kOrbDoubleType), id, &value,
                 "virtual HRESULT CcfxOrbQuery::AddF64Term(cfxAttributeID, f64)", true);
}

HRESULT CcfxOrbQuery::AddGuidTerm(cfxAttributeID id, GUID value) {
  EOrbGuid guid;
  static_assert(sizeof guid == sizeof value);
  std::memcpy(guid.fBytes, &value, sizeof value);
  return AddTerm(OrbTypedKeyClassID(kOrbGuidType), id, &guid,
                 "virtual HRESULT CcfxOrbQuery::AddGuidTerm(cfxAttributeID, GUID)", true);
}

HRESULT CcfxOrbQuery::AddStringTerm(cfxAttributeID id, const wchar_t* value) {
  return AddStringTermHelper(id, value, 1);
}

HRESULT CcfxOrbQuery::AddCaseInsensitiveStringTerm(cfxAttributeID id, const wchar_t* value) {
  return AddStringTermHelper(id, value, 0);
}

HRESULT CcfxOrbQuery::AddStringTermHelper(cfxAttributeID id, const wchar_t* value, BOOL caseSensitive) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbQuery::AddStringTermHelper(cfxAttributeID, const wchar_t*, BOOL)";
  if (value == nullptr) return E_POINTER;
  try {
    // Stored strings hold their characters and one zero character; an empty text
    // holds nothing, so it matches only empty stored strings.
    EOrbUnicode text;
    // Runs before AddTerm's own try is entered, so this function needs handlers too. AddTerm
    // returns its failures as HRESULTs, so none is reported twice.
    text.setText(value);
    return AddTerm(OrbTypedKeyClassID(kOrbBlobUnicodeType), id, &text, kSignature, caseSensitive != 0);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (int32_t code) {
    return code == kOrbErrNoMemory ? cfxOutOfMemory(kSignature) : CFX_E_DATABASE;
  }
}
