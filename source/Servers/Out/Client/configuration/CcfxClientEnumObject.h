#pragma once
// CcfxClientEnumObject: the object enumerator of a query over a client
// configuration, IcfxEnumObject and IcfxEnumID over one state; created as
// CZKComObject<CcfxClientEnumObject>, then Initialize. IUnknown answers with
// the IcfxEnumObject sub-object.
//
// It hands out the service's objects batch by batch through the storage
// proxy's remote enumerator, then the objects the configuration's pending
// changes add or modify, and drops every object those changes remove or change
// so that the query no longer matches its local values: the caller sees the
// configuration as it would be after its own commit.
//
// What stays true:
// - between two Resets no object is handed out twice (the set of the IDs
//   handed out, ordered by cfxID, so the test is logarithmic);
// - the service is asked for exactly the caller's count per batch, and again
//   only for what filtering dropped; batches filtered away whole are replaced
//   in a loop, so the stack stays flat however many there are;
// - every object handed out carries one reference for the caller, a dropped one
//   is released; a call that fails hands out nothing and keeps nothing of its
//   own batches (a lost service or a refused batch is an error, never a
//   shorter enumeration that looks complete);
// - Next and Reset run under the configuration's lock; one enumerator serves
//   one thread at a time.
//
// Holds one reference each on the configuration, the remote enumerator, the
// query (may be null: every object) and, once the service's objects are
// exhausted, the enumerator of the pending objects. The configuration is let go
// last: the pending objects and the list they come from live in it.
#include <cstdint>
#include <set>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxObject.h"
#include "source/Servers/Out/Client/configuration/IcfxClientObjectHost.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEnum.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

class CcfxClientEnumObject : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                             public IcfxEnumID,
                             public IcfxEnumObject {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxClientEnumObject* object);

  // Takes a reference on each (letting earlier ones go). E_POINTER for a null
  // configuration or remote enumerator; the query may be null. S_OK.
  HRESULT Initialize(IcfxClientObjectHost* configuration, IcfxRemoteEnum* remote, CcfxClientQuery* query);

  // Every operation answers CFX_E_DISCONNECTED first while the configuration
  // is not connected, then checks its arguments.

  // Up to count objects, each with a reference: S_OK when count were handed
  // out, S_FALSE when fewer (the end). E_POINTER for a null out or fetched,
  // E_INVALIDARG for count 0; a failure of the service, of a batch or of an
  // allocation is returned with *fetched 0.
  HRESULT Next(uint32_t count, IcfxObject** out, uint32_t* fetched) override;
  // The IDs of the next objects, no reference left behind; as above.
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  // Passes count objects, which count as handed out: S_OK when all were
  // passed, S_FALSE at the end; E_INVALIDARG for 0.
  HRESULT Skip(uint32_t count) override;
  // Back to the service's first object, nothing handed out yet: the remote
  // enumerator's Reset.
  HRESULT Reset() override;
  // Not offered: E_POINTER for a null out, else *out null and E_NOTIMPL.
  HRESULT Clone(IcfxEnumObject** out) override;
  HRESULT Clone(IcfxEnumID** out) override;

  virtual ~CcfxClientEnumObject();

 protected:
  CcfxClientEnumObject() = default;

 private:
  struct IDLess {
    bool operator()(const cfxID& a, const cfxID& b) const;
  };

  // Fills out[0..count) as Next describes, *filled the number placed (each
  // kept and entered in the set) even on failure.
  HRESULT Fill(uint32_t count, IcfxObject** out, uint32_t* filled);
  // One batch of the service into out[0..wanted): *got entries, null where a
  // record could not be read.
  HRESULT FetchBatch(uint32_t wanted, IcfxObject** out, uint32_t* got);
  // Makes the pending enumerator: S_OK, S_FALSE when nothing is pending, or
  // the list's failure.
  HRESULT OpenPending();
  // Keeps, in order at the front, the objects of out[0..n) that are neither
  // excluded by the pending changes nor handed out before, entering their IDs
  // in the set; releases the others. On failure every object of out[0..n) not
  // yet kept is released.
  HRESULT Filter(IcfxObject** out, uint32_t n, uint32_t* kept);
  // Takes back what a failing call had placed in out[0..n).
  void Unhand(IcfxObject** out, uint32_t n);
  bool Connected() const;

  IcfxClientObjectHost* configuration_ = nullptr;
  IcfxRemoteEnum* remote_ = nullptr;
  CcfxClientQuery* query_ = nullptr;
  IcfxEnumObject* pending_ = nullptr;
  std::set<cfxID, IDLess> returned_;
};
