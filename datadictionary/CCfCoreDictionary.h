#pragma once
// The core dictionary's records, built when the library is loaded.
#include "datadictionary/cfxDataDictionary.h"

// The core dictionary's GUID: its records' dictionaryID and the ID under which the
// registrar registers it ("cfxdd", prefix "cf").
extern const GUID kCcfCoreDictionaryID;

// The dictionary once all 28 classes were built at load; null when that failed (the
// classes built until then are gone again).
const cfxDataDictionary* CcfLoadedCoreDictionary();
