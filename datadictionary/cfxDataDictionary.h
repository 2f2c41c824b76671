#pragma once
// The records through which every data-dictionary library describes its classes to
// the storage. A dictionary library exports `cfxGetDictionary`, which hands out the
// address of its one static cfxDataDictionary. The records, their GUIDs and their
// class functions belong to the library: they are constant after load, valid while
// it stays loaded, and callers never free or change them.
#include <cstdint>

#include "support/ComBase.h"

class COrbPersist;

// One schema class of a dictionary.
struct cfxDictionaryClass {
  const GUID* classID;  // the class GUID
  int32_t orbClassID;   // the database class ID under which the object database knows it
  // The parent schema class; null for a root class of the dictionary.
  const cfxDictionaryClass* parent;
  // Builds the class's metaclass (once) and a new member list; 0. Engine errors pass.
  int32_t (*InitializeClass)();
  // Sets the attribute defaults of a new object of the class; 0. The storage passes
  // (1, 0, null) for the class object of a class, (0, 0 or -1, null) otherwise.
  int32_t (*InitializeInstance)(COrbPersist* object, int32_t, int32_t, const int32_t*);
};

// The header of a dictionary.
struct cfxDataDictionary {
  const GUID* dictionaryID;
  // Null-terminated; every parent comes before its children.
  const cfxDictionaryClass* const* classes;
};

// The entry point every dictionary library exports as "cfxGetDictionary": stores
// the address of its cfxDataDictionary in *dictionary.
using cfxGetDictionaryFunction = HRESULT (*)(void** dictionary);
