#pragma once
// CcfxClientObjectState: what a client object proxy holds of one stored object,
// as the service's object buffer delivers it: the object's ID, its class ID,
// its database object number and its attribute values.
//
// Object buffer (little-endian, as the service's object writer saves it): u32
// version 1, GUID object ID, GUID class ID, i32 database object number, u32
// attribute count n, then n times a u32 attribute ID and one typed value. The
// list after the head is the shared value list of CcfxClientValues (its count
// bound, its order and its all-or-nothing load), checked whole at the load and
// decoded value by value on first use; the checks kept here are the object's
// own.
//
// What stays true:
// - the entries are strictly ascending by attribute ID (unsigned), so a lookup
//   is a binary search; the i-th ID names the i-th value (CcfxClientValues);
// - a load either takes the whole buffer or changes nothing: a version other
//   than 1, attribute IDs not strictly ascending, a value of no known type, a
//   count the bytes left cannot hold, a cut or failed value, or another
//   object's ID all answer an error with the held state as it was;
// - nothing is allocated for a count before the bytes left are known to hold
//   it (each attribute takes at least its ID and a type byte);
// - a reload builds new values whatever attribute set it brings; a reference or
//   reference array the proxy has already resolved is kept when the service
//   sends it unresolved again.
//
// Not thread-safe: its owner serialises every use (the configuration's lock).
#include <cstdint>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxTypes.h"
#include "source/Servers/Out/Client/configuration/cfxClientValues.h"

class CcfxClientObjectState {
 public:
  using Entry = cfxClientEntry;

  CcfxClientObjectState() noexcept = default;
  CcfxClientObjectState(const CcfxClientObjectState&) = delete;
  CcfxClientObjectState& operator=(const CcfxClientObjectState&) = delete;

  // Reads one object buffer from the stream's position. S_OK, or: the stream's
  // failure for a cut header; CFX_E_INVALIDOBJECT for a wrong version, IDs out
  // of order or repeated, an unknown value type, a count past the bytes left,
  // or an object ID other than the one held; a value's own failure;
  // E_OUTOFMEMORY (reported). On any failure the state is as it was.
  HRESULT Load(CcfxInputStream* stream);

  // The ID every buffer loaded from now on must carry (nil: the first
  // buffer's, whatever it is). For a proxy made for one ID before its buffer.
  void ExpectObjectID(const cfxID& id) noexcept { objectID_ = id; }

  // A state the client makes itself (a new object or a clone): its IDs, no
  // object number, then the values built through the set's Allocate* and
  // Append (ascending attribute IDs).
  void SetIdentity(const cfxID& id, const cfxID& classID) noexcept {
    objectID_ = id;
    classID_ = classID;
    objectNumber_ = 0;
  }
  CcfxClientValues& Building() noexcept { return values_; }

  // Drops every attribute (the IDs and the object number stay).
  void Clear() noexcept;

  // The held value of the attribute, decoded: S_OK, S_FALSE when none is
  // held, E_OUTOFMEMORY when it cannot be decoded (CcfxClientValues).
  HRESULT Lookup(cfxAttributeID id, CcfxValue** out) const noexcept { return values_.Lookup(id, out); }
  // The held value of the attribute, or null (also when it cannot be decoded).
  CcfxValue* Find(cfxAttributeID id) const noexcept { return values_.Find(id); }
  // Decodes every held value: S_OK or E_OUTOFMEMORY. For walkers that copy them.
  HRESULT DecodeAll() const noexcept { return values_.DecodeAll(); }

  const cfxID& ObjectID() const noexcept { return objectID_; }
  const cfxID& ClassID() const noexcept { return classID_; }
  int32_t ObjectNumber() const noexcept { return objectNumber_; }
  uint32_t Count() const noexcept { return values_.Count(); }
  CcfxClientValues::Iterator begin() const noexcept { return values_.begin(); }
  CcfxClientValues::Iterator end() const noexcept { return values_.end(); }

 private:
  cfxID objectID_ = kCfxNilID;
  cfxID classID_ = kCfxNilID;
  int32_t objectNumber_ = 0;
  CcfxClientValues values_;
};
