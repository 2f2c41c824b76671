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
// All or nothing for the records it makes: when the copy fails, every record it
// added to the database is removed again and no link of the destination points to
// one of them. The destination itself is the caller's to remove. The first failure
// decides the answer; later members cannot turn it into success.
#include <cstdint>

#include "objectdb/schema/OrbPersist.h"
#include "source/Common/cfxTypes.h"

// The engine and object tags that a copy leaves alone.
bool cfxOrbIsCopyableMember(uint32_t tag);

// Copies source into destination under the process-wide database lock.
// deepReferences copies the targets of single references (without it the copy's
// references stay empty); deepReferenceArrays, with deepReferences, copies the
// targets of reference arrays instead of their IDs. True on success.
bool CopyOrbPersist(COrbPersistBase* source, BOOL deepReferences, BOOL deepReferenceArrays,
                    COrbPersistBase* destination);
