#pragma once
// CcfxOrbEnumID: the GUIDs of the records a query selects, objects (kind 0) or
// class records (any other kind), in the order of the database iterator it steps.
//
// Record filter: an object is a record with none of the flags 0x2000 (temporary),
// 0x0100 (class record) and 0x0080 (not yet taken in by the storage); a class is a
// record with 0x0100 and without 0x2000. A query without subclasses also drops
// records of any class but its own.
//
// Invariants: storage and iterator are set for the whole life (the query may be
// null); the enumerator holds one reference on each. Every operation but
// query-interface and reference counting runs under the process-wide database lock.
// A clone steps its own copy of the iterator.
#include <cstdint>

#include "objectdb/index/OrbIterator.h"
#include "source/Common/IcfxEnum.h"
#include "zk/qal/AtomicInteger.h"

class CcfxOrbStorage;
class CcfxOrbQuery;
class COrbPersistBase;

inline constexpr IID IID_CcfxOrbEnumID = {0x95f48673, 0x9d2a, 0x11d3, {0xaa, 0x06, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}};

// The record filter above; queryClass < 0 keeps records of every class.
bool cfxOrbEnumKeepsRecord(const COrbPersistBase* record, bool classes, int32_t queryClass);

// The enumerators' Skip and Reset, under the database lock. Skip moves count raw
// entries forwards (records the filter drops count too); S_FALSE when the end
// came first (the enumerator then stands past it), E_FAIL when the engine failed.
HRESULT cfxOrbEnumSkip(COrbIteratorBase* iterator, uint32_t count);
HRESULT cfxOrbEnumReset(COrbIteratorBase* iterator);

class CcfxOrbEnumID : public IcfxEnumID {
 public:
  // Adds a reference to storage and query (when given) and a use to the iterator.
  CcfxOrbEnumID(CcfxOrbStorage* storage, CcfxOrbQuery* query, COrbIteratorBase* iterator, int32_t kind);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Count 0 stores the iterator's count (every record the selection covers, before
  // the filter) in fetched. Otherwise S_OK when count GUIDs were written, S_FALSE
  // when the records ran out first; an engine error ends the walk like its end.
  HRESULT Next(uint32_t count, cfxID* ids, uint32_t* fetched) override;
  // Moves over count raw iterator entries (filtered ones included); E_FAIL when the
  // entries ran out first.
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  // A new enumerator at the same position that moves independently.
  HRESULT Clone(IcfxEnumID** out) override;

 private:
  virtual ~CcfxOrbEnumID();
  // 0 with the GUID of the next record kept, 1 at the end.
  int32_t NextOne(cfxID* id);

  zk::qal::AtomicInteger references_{1};
  CcfxOrbStorage* storage_;
  CcfxOrbQuery* query_;
  TOrbSwizzler<COrbIteratorBase> iterator_;
  int32_t kind_;
};
