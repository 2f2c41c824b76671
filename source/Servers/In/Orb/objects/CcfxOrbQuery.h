#pragma once
// CcfxOrbQuery: the in-process storage's query. It evaluates nothing itself: every
// term becomes a typed search key of the object database, all of them hung under one
// combined key (And for operator 0, Or otherwise), and the storage turns the record
// (class, subclasses, operator) and that key into a database selection.
//
// Invariants: the record's term count is always 0 and its term pointer null (the
// terms live only in the combined key); the combined key is set for the query's
// whole life; terms are only ever added, under the process-wide database lock.
// Query-interface and reference counting take no lock.
#include <cstdint>

#include "objectdb/index/OrbKey.h"
#include "source/Common/IcfxQuery.h"
#include "source/Common/cfxQuery.h"
#include "zk/qal/AtomicInteger.h"

// Answered with the query itself, so that the storage can reach its record and key.
inline constexpr IID IID_CcfxOrbQuery = {0x95f48672, 0x9d2a, 0x11d3, {0xaa, 0x06, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

class CcfxOrbQuery : public IcfxQuery2, public _cfxOrbQuery {
 public:
  // Makes the combined key; an engine failure throws its code. Count starts at 1.
  CcfxOrbQuery(int32_t classID, BOOL includeSubclasses, cfxQueryOperator op);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Each adds one equality term on the attribute (its member tag). E_POINTER for a
  // null text, E_FAIL when the engine makes no key, E_OUTOFMEMORY (reported) when
  // memory runs out; terms added before a failure stay. Engine errors pass through.
  HRESULT AddI32Term(cfxAttributeID id, int32_t value) override;
  HRESULT AddU32Term(cfxAttributeID id, uint32_t value) override;
  HRESULT AddF64Term(cfxAttributeID id, double value) override;
  HRESULT AddStringTerm(cfxAttributeID id, const wchar_t* value) override;
  HRESULT AddGuidTerm(cfxAttributeID id, GUID value) override;
  // As AddStringTerm, comparing without regard to case.
  HRESULT AddCaseInsensitiveStringTerm(cfxAttributeID id, const wchar_t* value) override;

  // The combined key that a selection filters by.
  COrbKey* key() const { return key_.getObject(); }

 private:
  virtual ~CcfxOrbQuery();
  HRESULT AddTerm(int32_t keyClass, cfxAttributeID id, const void* value, const char* signature,
                  bool caseSensitive);
  HRESULT AddStringTermHelper(cfxAttributeID id, const wchar_t* value, BOOL caseSensitive);

  zk::qal::AtomicInteger references_{1};
  TOrbSwizzler<COrbKey> key_;
};
