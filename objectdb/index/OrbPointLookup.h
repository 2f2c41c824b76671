#pragma once
// The first entry of a tree that an equality key accepts, found by one descent:
// the lookup that finds one object by an indexed value or by its ID reads the tree
// without the range walk's steps between leaves.
//
// Inner nodes place the key by the key copies of their children's last entries
// (OrbKeyCopy.h); a leaf that is not in memory but left a valid image with its inner
// node (OrbNodeImage.h) is searched in that image, in place, so a lookup that only
// reads makes no leaf object for it; an ID-index leaf without one is searched in
// its stored record where the block cache holds it (OrbStoredIDLeaf.h). Whatever
// the descent cannot tell for sure (a tree without key copies, a hashed tree, an
// entry the key places inside its range without accepting it, a hit whose object
// is not found) it answers as unknown, and the caller takes the general range walk.
//
// Work: one node per level, each a binary search (over the children's copies, taken
// on first use as OrbInode.h says, or over a leaf's entries); then the hit's object.
// No entry changes; a node not in memory is read as any search reads it, except a
// leaf with an image, whose image stays where it was, and an ID-index leaf whose
// record answers.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbKey.h"

enum class OrbLookup { kFound, kNone, kUnknown };

// Whether the key is one the descent answers: a single term comparing for equality
// with a value.
bool OrbIsPointKey(COrbKey* key);

// The object of the first entry of root's tree that the key accepts (kFound), or
// kNone when the tree has none; kUnknown leaves object empty. The caller has set the
// read's index arguments and target (as for any search of the tree).
OrbLookup OrbFindFirstMatch(TOrbSwizzler<COrbPersistBase>& object, COrbCollection* root, COrbKey* key);
