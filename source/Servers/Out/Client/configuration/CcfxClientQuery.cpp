/*
 * Builds a query term by term and tests objects against it. The adders append to terms_ under
 * lock_, and PrepareTerms then publishes that list through the count and pointer of the cfxQuery
 * base, which is the form a request carries. Matches works from the class fields and terms_
 * directly, asking the object through its own getters. String terms own allocated text, which is
 * released with the query.
 */
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "objectdb/schema/OrbCaseFold.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "support/GuidCompare.h"

namespace {

// Stored in each term's type: TermMatches switches on them, and the destructor uses kTypeString to
// find the text it must free.
constexpr uint32_t kTypeI32 = 1;
constexpr uint32_t kTypeU32 = 2;
constexpr uint32_t kTypeF64 = 3;
constexpr uint32_t kTypeString = 4;
constexpr uint32_t kTypeGuid = 6;

// The whole term is cleared first, so the operand bytes that a narrow value such as an i32 does
// not cover are zero and not leftover memory.
cfxQueryTerm NewTerm(cfxAttributeID id, uint32_t type) {
  cfxQueryTerm term;
  std::memset(&term, 0, sizeof term);
  term.attribute = id;
  term.type = type;
  return term;
}

bool IsNil(const cfxID& id) { return zk::qal::GuidEquals(id, cfxID{}); }

}  // namespace

// All three IDs lead to the same IcfxQuery2 pointer. FromInterface depends on that when it casts
// the answer back to the class.
const ZKInterfaceMapEntry* CcfxClientQuery::InterfaceMap(CcfxClientQuery* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxQuery2>(object, &IID_IcfxQuery),
                                            zkMapEntry<IcfxQuery2>(object, &IID_IcfxQuery2),
                                            zkMapEntry<IcfxQuery2>(object, &IID_CcfxClientQuery), kZKMapEndEntry};
  return map;
}

CcfxClientQuery::CcfxClientQuery() : _cfxQuery{} {}

CcfxClientQuery::~CcfxClientQuery() {
  for (cfxQueryTerm& term : terms_)
    if (term.type == kTypeString) cfxFree(term.operand.string);
  if (configuration_ != nullptr) configuration_->Release();
}

HRESULT CcfxClientQuery::Create(IUnknown* configuration, const cfxID& classID, BOOL includeSubclasses,
                                cfxQueryOperator op, const char* signature, CcfxClientQuery** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CZKComObject<CcfxClientQuery>* made = nullptr;
  // The test point lets a test force the failure; it and a real one give the same out-of-memory
  // answer.
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientQuery>::CreateInstance(&made)))
    return cfxOutOfMemory(signature);
  // This is the reference the caller receives and must release.
  made->AddRef();
  made->Initialize(configuration, classID, includeSubclasses, op);
  *out = made;
  return S_OK;
}

HRESULT CcfxClientQuery::FromInterface(IUnknown* query, CcfxClientQuery** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxQuery2* own = nullptr;
  // Only this class's map answers IID_CcfxClientQuery, which is what makes the downcast below
  // valid. The reference taken by QueryInterface passes to the caller.
  if (query == nullptr || FAILED(query->QueryInterface(IID_CcfxClientQuery, reinterpret_cast<void**>(&own))) ||
      own == nullptr)
    return CFX_E_INVALIDOBJECT;
  *out = static_cast<CcfxClientQuery*>(own);
  return S_OK;
}

HRESULT CcfxClientQuery::Initialize(IUnknown* configuration, const cfxID& id, BOOL includeSubclasses,
                                    cfxQueryOperator queryOperator) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // The new reference is taken before the old one is let go, so passing the configuration already
  // held cannot destroy it in between.
  if (configuration != nullptr) configuration->AddRef();
  if (configuration_ != nullptr) configuration_->Release();
  configuration_ = configuration;
  classID = id;
  subclasses = includeSubclasses;
  op = queryOperator;
  // Only the record's view is reset; terms_ keeps its entries.
  termCount = 0;
  terms = nullptr;
  return S_OK;
}

void CcfxClientQuery::PrepareTerms() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // A snapshot: after two adds and this call the count is 2, and a third add leaves it at 2 until
  // the next call.
  termCount = static_cast<uint32_t>(terms_.size());
  terms = terms_.empty() ? nullptr : terms_.data();
}

bool CcfxClientQuery::MergesLocalChanges() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Looks at the record's count, not at terms_, so PrepareTerms must have run for added terms to
  // be seen here.
  return termCount != 0 || op == 0;
}

// ---- Terms

HRESULT CcfxClientQuery::Append(const cfxQueryTerm& term, const char* signature) {
  // Takes no lock itself; the adders hold it. A push_back that throws leaves the list as it was,
  // so a failed add changes nothing.
  try {
    CFX_TEST_POINT();
    terms_.push_back(term);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
}

HRESULT CcfxClientQuery::AddI32Term(cfxAttributeID id, int32_t value) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxQueryTerm term = NewTerm(id, kTypeI32);
  term.operand.i32 = value;
  return Append(term, "virtual HRESULT CcfxClientQuery::AddI32Term(cfxAttributeID, i32)");
}

HRESULT CcfxClientQuery::AddU32Term(cfxAttributeID id, uint32_t value) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxQueryTerm term = NewTerm(id, kTypeU32);
  term.operand.u32 = value;
  return Append(term, "virtual HRESULT CcfxClientQuery::AddU32Term(cfxAttributeID, u32)");
}

HRESULT CcfxClientQuery::AddF64Term(cfxAttributeID id, double value) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxQueryTerm term = NewTerm(id, kTypeF64);
  term.operand.f64 = value;
  return Append(term, "virtual HRESULT CcfxClientQuery::AddF64Term(cfxAttributeID, f64)");
}

HRESULT CcfxClientQuery::AddGuidTerm(cfxAttributeID id, GUID value) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxQueryTerm term = NewTerm(id, kTypeGuid);
  term.operand.guid = value;
  return Append(term, "virtual HRESULT CcfxClientQuery::AddGuidTerm(cfxAttributeID, GUID)");
}

HRESULT CcfxClientQuery::AddStringTerm(cfxAttributeID id, const wchar_t* value) {
  return AppendString(id, value, true, "virtual HRESULT CcfxClientQuery::AddStringTerm(cfxAttributeID, const WCHAR*)");
}

HRESULT CcfxClientQuery::AddCaseInsensitiveStringTerm(cfxAttributeID id, const wchar_t* value) {
  return AppendString(id, value, false,
                      "virtual HRESULT CcfxClientQuery::AddCaseInsensitiveStringTerm(cfxAttributeID, const WCHAR*)");
}

HRESULT CcfxClientQuery::AppendString(cfxAttributeID id, const wchar_t* value, bool caseSensitive,
                                      const char* signature) {
  if (value == nullptr) return E_POINTER;
  if (*value == L'\0') return E_INVALIDARG;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  const size_t length = std::wcslen(value);
  // One more character than the length, for the terminator: "abc" takes 4.
  wchar_t* copy = CFX_TEST_POINT_NT()
                      ? nullptr
                      : static_cast<wchar_t*>(cfxAlloc(static_cast<int32_t>((length + 1) * sizeof(wchar_t))));
  if (copy == nullptr) return cfxOutOfMemory(signature);
  std::wmemcpy(copy, value, length + 1);
  cfxQueryTerm term = NewTerm(id, kTypeString);
  term.caseSensitive = caseSensitive ? 1 : 0;
  term.operand.string = copy;
  const HRESULT result = Append(term, signature);
  // The list did not take the term, so the copy still belongs to this function. After a success
  // the destructor frees it.
  if (FAILED(result)) cfxFree(copy);
  return result;
}

// ---- Matching

bool CcfxClientQuery::ClassMatches(IcfxObject* object, HRESULT* failure) {
  *failure = S_OK;
  // The nil class is any class: the query of every object matches them all.
  if (IsNil(classID)) return true;
  // IsType answers S_OK for a match. Another success code also lands in *failure, but Matches
  // tests it with FAILED and so treats it as a plain mismatch.
  if (subclasses != 0) {
    int32_t index = -1;
    const HRESULT result = object->IsType(1, &classID, &index);
    if (result != S_OK) *failure = result;
    return result == S_OK;
  }
  IcfxClass* objectClass = nullptr;
  // For an exact class, failing to get the class or its ID counts as no match and is not reported,
  // unlike a failing IsType.
  if (FAILED(object->GetClass(&objectClass)) || objectClass == nullptr) return false;
  cfxID id{};
  const HRESULT read = objectClass->GetID(&id);
  objectClass->Release();
  return SUCCEEDED(read) && zk::qal::GuidEquals(id, classID);
}

// A getter that fails makes the term false, so an object without the attribute does not match,
// whatever the operand.
bool CcfxClientQuery::TermMatches(IcfxObject* object, const cfxQueryTerm& term) {
  switch (term.type) {
    case kTypeI32: {
      int32_t value = 0;
      return SUCCEEDED(object->GetI32(term.attribute, &value)) && value == term.operand.i32;
    }
    case kTypeU32: {
      uint32_t value = 0;
      return SUCCEEDED(object->GetU32(term.attribute, &value)) && value == term.operand.u32;
    }
    case kTypeF64: {
      double value = 0;
      // Exact comparison: a NaN operand matches nothing, while 0.0 and -0.0 match each other.
      return SUCCEEDED(object->GetF64(term.attribute, &value)) && value == term.operand.f64;
    }
    case kTypeString: {
      wchar_t* value = nullptr;
      if (FAILED(object->GetString(term.attribute, &value)) || value == nullptr) {
        cfxFree(value);
        return false;
      }
      const wchar_t* wanted = term.operand.string;
      bool equal = false;
      if (term.caseSensitive != 0) {
        equal = std::wcscmp(value, wanted) == 0;
      } else {
        // The folding compare takes begin and end pointers, so both lengths are measured first.
        equal = OrbCaseFoldCompare(value, value + std::wcslen(value), wanted, wanted + std::wcslen(wanted)) == 0;
      }
      cfxFree(value);
      return equal;
    }
    case kTypeGuid: {
      GUID value{};
      return SUCCEEDED(object->GetGuid(term.attribute, &value)) && std::memcmp(&value, &term.operand.guid, 16) == 0;
    }
    default:
      return true;
  }
}

// The answers 0 and 1 are both success codes, so a caller has to compare with 0; SUCCEEDED would
// take a mismatch for a match.
HRESULT CcfxClientQuery::Matches(IcfxObject* object) {
  if (object == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  HRESULT failure = S_OK;
  if (!ClassMatches(object, &failure)) return FAILED(failure) ? failure : 1;
  // Walks the live list, so terms added since the last PrepareTerms count too. With no terms the
  // class alone decides.
  for (const cfxQueryTerm& term : terms_)
    if (!TermMatches(object, term)) return 1;
  return 0;
}
