#pragma once
// Where the store keeps its data files, and which outside names may become part
// of a data file's path or a key of one. Library-internal.
//
// The data directory is the public application-data directory (ZKPUBAPPDATADIR,
// else "/var/local/torvane/") followed by "cfx/Data/"; every path built here
// ends with "/". Directories this library creates get mode 0755.
#include "support/HResult.h"
#include "zk/qal/String.h"

namespace cfx::utils {

// The data directory when it exists; empty when it does not.
zk::qal::String ExistingDataDirectory();

// The data directory in `directory`, created (with missing parents) when it
// does not exist: S_OK, or E_FAIL when it cannot be made.
HRESULT PrepareDataDirectory(zk::qal::String& directory);

// A name that becomes a file name in the data directory ("<name>.ini"): not
// empty, not "." or "..", no '/', and representable in the locale's narrow
// encoding (the file system sees the narrow form).
bool IsUsableFileName(const wchar_t* name);

// A name that becomes an ini key or section name and must read back as itself:
// not empty, no control characters (line breaks included), no '=', '[' or ']',
// no white space at either end, no leading ';', and representable in the
// locale's narrow encoding.
bool IsUsableIniName(const wchar_t* name);

}  // namespace cfx::utils
