// The data downgrade: objects of dictionaries older than the file's are read with
// the previous libraries, removed, and written back under the registered classes.
#include "source/Servers/In/Orb/CcfxOrbStorage.h"

HRESULT CcfxOrbStorage::PerformDataDowngrade(const cfxStartupOptions*) { return E_NOTIMPL; }
