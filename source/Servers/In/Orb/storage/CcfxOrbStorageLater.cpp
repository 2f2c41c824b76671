// Operations of the storage that opening, committing, applying change lists,
// observers, queries and schema changes bring; until they land they answer
// E_NOTIMPL and change nothing. Imports are never supported in process.
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

HRESULT CcfxOrbStorage::ImportFromFile(const wchar_t*) { return E_FAIL; }
HRESULT CcfxOrbStorage::ImportWithChanges(const wchar_t*, IcfxChangeList**, IcfxChangeList**) { return E_FAIL; }
