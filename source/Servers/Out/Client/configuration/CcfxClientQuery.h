#pragma once
// CcfxClientQuery: the query the client configuration hands out and makes for
// itself when an enumeration comes without one. Its cfxQuery record is what
// the storage proxy sends with an enumeration request; Matches tests an object's
// local values against the same terms, so that uncommitted changes can be
// merged into the service's answers.
//
// A query is a conjunction: an object matches when it is of the query's class
// (the nil class: any object) and every term holds.
//
// Kept true:
// - the term list owns the copy of every string term's text;
// - the record's count and term pointer change only in PrepareTerms; they
//   describe the list as it was then. The list and the record are guarded by
//   TermLock(), which the term adders take; whoever reads the record or calls
//   Matches holds it for as long as it uses the record (a later add may move
//   the terms);
// - it holds one reference on the configuration given to Initialize.
//
// Lock order: the configuration's lock, then TermLock(). Matches calls the
// object's getters, which take the configuration's lock: call it with the
// configuration's lock held.
#include <cstdint>
#include <vector>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxQuery.h"
#include "source/Common/cfxQuery.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "zk/qal/osdep/RecursiveMutex.h"

// Answered only by queries this library made: a query that does not answer it
// carries no client record and is refused.
inline constexpr IID IID_CcfxClientQuery = {0x03d31508, 0xac15, 0x11d3, {0xaa, 0x08, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

class CcfxClientQuery : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxQuery2, public _cfxQuery {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientQuery* object);

  // A new initialised query with the caller's reference. E_OUTOFMEMORY
  // (reported with `signature`) when it cannot be made.
  static HRESULT Create(IUnknown* configuration, const cfxID& classID, BOOL includeSubclasses, cfxQueryOperator op,
                        const char* signature, CcfxClientQuery** out);
  // The client query behind `query`, with a reference: CFX_E_INVALIDOBJECT for
  // a query this library did not make (or no query at all).
  static HRESULT FromInterface(IUnknown* query, CcfxClientQuery** out);

  // Takes a reference on `configuration` (letting an earlier one go); sets the
  // class, the flag and the operator; count 0, no terms prepared. S_OK.
  HRESULT Initialize(IUnknown* configuration, const cfxID& classID, BOOL includeSubclasses, cfxQueryOperator op);
  // The record's count and term pointer from the list as it is now.
  void PrepareTerms();
  const cfxQuery* Record() const { return this; }
  zk::qal::osdep::RecursiveMutex& TermLock() { return lock_; }
  // True when the query holds terms or combines them with operator 0: only
  // then may locally created objects be merged into what the service answered.
  bool MergesLocalChanges();
  // 0 when `object`'s local values satisfy the query; 1 when not; the
  // failure of the object's IsType when its class could not be tested.
  HRESULT Matches(IcfxObject* object);

  // ---- IcfxQuery, IcfxQuery2: each appends one term and answers S_OK, or
  // changes nothing and answers the failure.
  HRESULT AddI32Term(cfxAttributeID id, int32_t value) override;
  HRESULT AddU32Term(cfxAttributeID id, uint32_t value) override;
  HRESULT AddF64Term(cfxAttributeID id, double value) override;
  // E_POINTER for a null text, E_INVALIDARG for an empty one.
  HRESULT AddStringTerm(cfxAttributeID id, const wchar_t* value) override;
  HRESULT AddGuidTerm(cfxAttributeID id, GUID value) override;
  HRESULT AddCaseInsensitiveStringTerm(cfxAttributeID id, const wchar_t* value) override;

  virtual ~CcfxClientQuery();

 protected:
  CcfxClientQuery();

 private:
  HRESULT Append(const cfxQueryTerm& term, const char* signature);
  HRESULT AppendString(cfxAttributeID id, const wchar_t* value, bool caseSensitive, const char* signature);
  bool ClassMatches(IcfxObject* object, HRESULT* failure);
  static bool TermMatches(IcfxObject* object, const cfxQueryTerm& term);

  IUnknown* configuration_ = nullptr;  // one reference
  std::vector<cfxQueryTerm> terms_;
  zk::qal::osdep::RecursiveMutex lock_;
};
