#pragma once
// Deep copy of database records: a record copied member by member into an empty
// record of the same class and, on request, the records it links to copied too, so
// that the copy owns copies of its sub-records instead of sharing them.
//
// One call keeps a map from source record ID to its copy; a record is entered
// before its members are copied, so a record reached twice (two links, a cycle) is
// copied once and every link points to that copy.
//
// Never copied: the engine's identity, version, database mark, reference count and
// use count, and "Identifier" (every copy gets its own). A set member is never
// copied and fails the copy.
//
// All or nothing for the records it makes: when the copy fails, or is taken back
// after it succeeded, every record it added to the database is removed again and no
// link of the destination points to one of them. The destination itself is the
// caller's to remove. The first failure decides the answer; later members cannot
// turn it into success.
#include <cstdint>
#include <memory>

#include "objectdb/schema/OrbPersist.h"
#include "source/Common/cfxTypes.h"

// The engine and object tags that a copy leaves alone.
bool cfxOrbIsCopyableMember(uint32_t tag);

// One deep copy of source into destination whose records can still be taken back:
// deepReferences copies the targets of single references (without it the copy's
// references stay empty; a target that is gone or pending removal leaves it empty
// too); deepReferenceArrays, with deepReferences, copies the targets of reference
// arrays instead of their IDs.
//
// Run answers S_OK, or why the copy failed, having taken it back: E_OUTOFMEMORY
// (reported) when memory ran out, the engine's included; CFX_E_DATABASE for any other
// engine error; CFX_E_NOOBJECT for an array naming no live object; E_FAIL for a set
// member. No exception leaves it. A copy that succeeded is taken back too when the
// object is destroyed before Keep, so a caller whose own later step fails leaves no
// record of the copy behind.
//
// Locking: Run and the destructor take the process-wide database mutex.
class CcfxOrbRecordCopy {
 public:
  CcfxOrbRecordCopy(bool deepReferences, bool deepReferenceArrays);
  ~CcfxOrbRecordCopy();
  CcfxOrbRecordCopy(const CcfxOrbRecordCopy&) = delete;
  CcfxOrbRecordCopy& operator=(const CcfxOrbRecordCopy&) = delete;

  // Once per object; a second run answers E_UNEXPECTED.
  HRESULT Run(COrbPersistBase* source, COrbPersistBase* destination);
  // The copy stands: its records stay whatever happens to this object.
  void Keep();

 private:
  class Copier;
  bool deepReferences_;
  bool deepReferenceArrays_;
  std::unique_ptr<Copier> copier_;
};

// A copy run and kept at once, under the process-wide database lock; true on success.
bool CopyOrbPersist(COrbPersistBase* source, BOOL deepReferences, BOOL deepReferenceArrays,
                    COrbPersistBase* destination);
