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
// - the service is asked for the caller's count per batch (at most
//   kCfxMaxNextCount, what it takes, so a larger count is several batches; at
//   least the
//   read-ahead given to Initialize: what a batch brings beyond the count waits,
//   with its reference, for the next calls, so a caller taking one object at a
//   time still costs one call per batch), and again only for what filtering
//   dropped; batches filtered away whole are replaced in a loop, so the stack
//   stays flat however many there are. Objects read ahead are judged by the
//   pending changes when they are handed out, not when they arrive;
// - every object handed out carries one reference for the caller, a dropped one
//   is released; a call that fails hands out nothing and keeps nothing of its
//   own batches (a lost service or a refused batch is an error, never a
//   shorter enumeration that looks complete);
// - Next and Reset run under the configuration's lock; one enumerator serves
//   one thread at a time.
//
// With a read-ahead (the storage's own enumerations) it also answers as the
// read-now enumeration's sequence does where that differs: fetched may be
// null, a null out is E_INVALIDARG, and Next (0, any out, &fetched) tells how
// many objects are left, S_OK, reading them all ahead (judged then); and a walk
// that reaches the service's end with at most `keepUpTo` objects, every batch
// of it received (one lost to a failure ends the keeping until a Reset), is
// handed to the configuration (KeepWalk), which keeps it as the query's answer
// when nothing changed since its mark.
//
// Holds one reference each on the configuration, the remote enumerator, the
// query (may be null: every object) and, once the service's objects are
// exhausted, the enumerator of the pending objects. The configuration is let go
// last: the pending objects and the list they come from live in it.
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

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
  // configuration or remote enumerator; the query may be null. `readAhead`:
  // the fewest objects one batch asks for (0: exactly the caller's count);
  // `mark`: the configuration's WalkMark taken before the remote enumerator
  // was made. S_OK.
  HRESULT Initialize(IcfxClientObjectHost* configuration, IcfxRemoteEnum* remote, CcfxClientQuery* query,
                     uint32_t readAhead = 0, uint64_t mark = 0, uint32_t keepUpTo = 0);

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
  // The next objects of the service into out[0..wanted), those read ahead
  // first: *got entries; *ended when the service said it has no more.
  HRESULT FetchBatch(uint32_t wanted, IcfxObject** out, uint32_t* got, bool* ended);
  // One batch of the service appended to ahead_: *got objects.
  HRESULT FetchAhead(uint32_t wanted, uint32_t* got);
  void DropAhead();
  // A walk from the start: nothing ahead, nothing walked, kept if it may be,
  // changes counted since `mark`.
  void StartWalk(uint64_t mark);
  // Next of the storage's enumerations (see above).
  HRESULT NextAsSequence(uint32_t count, IcfxObject** out, uint32_t* fetched);
  // Hands out the objects judged ahead first, then fills the rest.
  HRESULT Take(uint32_t count, IcfxObject** out, uint32_t* filled);
  // Judges every object left into ready_: *left their number.
  HRESULT ReadRest(uint32_t* left);
  // The IDs of a batch the service sent, for the walk kept at its end.
  void NoteWalked(IcfxObject* const* objects, uint32_t n, bool ended) noexcept;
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
  uint32_t readAhead_ = 0;
  // Objects of the service's batches not handed out yet, in its order, each
  // with one reference; never more than one batch's worth.
  std::deque<IcfxObject*> ahead_;
  // Objects judged and entered in returned_ by ReadRest, not handed out yet.
  std::deque<IcfxObject*> ready_;
  // The walk since Initialize or Reset: its mark and what the service sent;
  // keeping_ false once it cannot be kept.
  uint64_t mark_ = 0;
  uint32_t keepUpTo_ = 0;
  bool keeping_ = false;
  std::vector<cfxID> walked_;
};
