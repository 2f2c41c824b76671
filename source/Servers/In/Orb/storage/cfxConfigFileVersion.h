#pragma once
// The schema version a configuration file was written with: its first four bytes,
// big-endian.
#include <cstdint>

#include "support/HResult.h"
#include "zk/qal/String.h"

// `version` is 0 unless S_OK; E_FAIL when the path is not a regular file, cannot be
// opened or holds fewer than four bytes.
HRESULT ReadConfigFileVersion(const zk::qal::String& path, uint32_t* version);
