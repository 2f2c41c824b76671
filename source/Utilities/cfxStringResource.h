#pragma once
// String resources of components: the value of one key in the section of the
// component (or of every component) whose library file name matches a given
// file. Library-internal, besides the export.
#include <cstdint>
#include <string>

#include "support/HResult.h"

class CcfIniDocument;

extern "C" {

// The value of resourceName in the section of the component whose "FileName"
// has the same file-name part as filePath (compared without regard to case);
// with a separator, the values of every such component joined by it. Read from
// the "cfx.cfr" beside filePath when filePath contains "/Last/", else from the
// fixed registry, without its lock. *value receives a cfxAlloc block of
// bufferLength bytes holding at most bufferLength - 1 of the result's bytes
// (the one place a value is cut: the caller chose the size). E_FAIL when the
// file cannot be read, has no components section or nothing matched;
// E_POINTER for a null argument; E_INVALIDARG for a bufferLength below 1;
// E_OUTOFMEMORY.
HRESULT cfxGetStringResource(const char* separator, const wchar_t* filePath, const wchar_t* resourceName,
                             char** value, int32_t bufferLength);

}  // extern "C"

namespace cfx::utils {

// The walk: values of `resource` of the components whose file-name part equals
// `fileName`'s, joined by the separator (null: the first match only). Each
// value is cut to `cut` bytes when cut > 0. E_FAIL (traced) when the registry
// has no components section or nothing matched. The warnings are those of the
// registry reader (RegistryTrace).
HRESULT CollectStringResource(CcfIniDocument& registry, const char* separator, const std::string& fileName,
                              const std::string& resource, uint32_t cut, std::string& result);

}  // namespace cfx::utils
