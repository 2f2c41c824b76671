#pragma once
// Inverted indices of the class directory: an object contributes one entry per value
// of the index's ordering attribute, each found and removed by its own key.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbOrder.h"

class COrbClass;
class COrbPersistBase;

// The verb for one owner slot of an inverted index: the owner's node (as the verb's
// owner), entry and slot; the owner's class. Requires an owner node that is a COrbClass.
void OrbFillInvertVerb(COrbDoInvertVerb& verb, COrbDatabase* database, COrbClass* ownerNode, int32_t ownerIndex,
                       int16_t slot);

// Under the order of the slot: enters one entry per value of the object into the slot's tree (made when absent).
// A value whose entry is already there adds nothing.
void OrbInvertInsert(COrbDoInvertVerb& verb, const COrbOrder& order, COrbPersistBase* object);

// Takes the entry of each value of the object out of the slot's tree.
void OrbInvertRemove(COrbDoInvertVerb& verb, const COrbOrder& order, COrbPersistBase* object);
