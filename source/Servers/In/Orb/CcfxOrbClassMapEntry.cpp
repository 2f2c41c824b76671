// Recording a class object's database ID in the class map and its cache file.
#include <memory>
#include <string>

#include "source/Common/cfxGuidText.h"
#include "source/Servers/In/Orb/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/cfxClassCacheEntry.h"
#include "support/CcfIniMgr.h"
#include "zk/qal/String.h"

// Changes the record first, so the new ID holds in memory even when no cache is open or the class
// has no dictionary. An unknown class returns before anything is touched, and the lookup does not
// load a library.
HRESULT CcfxOrbClassMap::UpdateClassEntry(int32_t orbClassID, int32_t classObjectID) {
  ClassData* data = nullptr;
  const HRESULT hr = FindClassData(orbClassID, false, &data);
  if (FAILED(hr)) return hr;
  data->classObjectID = classObjectID;
  if (cacheIni == nullptr || data->dictionary == nullptr) return S_OK;
  // The section name is the braced dictionary GUID, the same form DecacheDictionary reads back.
  const std::string section(zk::qal::ANSIString(cfxGuidToBracedString(data->dictionary->dictionaryID)).c_str());
  cfxClassCacheEntry entry;
  entry.classGuid = data->classGuid;
  entry.parentOrbClassID = data->parentOrbClassID;
  entry.classObjectID = classObjectID;
  cacheIni->PutString(section.c_str(), cfxClassItemName(orbClassID).c_str(), cfxClassItemValue(entry).c_str(), 1);
  return S_OK;
}

HRESULT CcfxOrbClassMap::UpdateCacheChecksum() {
  if (offlineMode || cacheIni == nullptr) return S_OK;
  // A missing checksum file is first filled with sixteen '0' characters; the computed digest then
  // replaces them.
  if (!ChecksumFileExists()) {
    uint8_t placeholder[16];
    for (uint8_t& byte : placeholder) byte = '0';
    WriteCacheChecksum(placeholder);
  }
  uint8_t* raw = nullptr;
  const HRESULT hr = cacheIni->GetChecksum(&raw);
  // Takes ownership at once, so the buffer is freed on every return below.
  std::unique_ptr<uint8_t[]> digest(raw);
  if (FAILED(hr) || !digest) return FAILED(hr) ? hr : E_FAIL;
  return WriteCacheChecksum(digest.get());
}
