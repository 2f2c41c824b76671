#pragma once
// Where the store keeps its data files, and which outside names may become part
// of a data file's path or a key of one. Library-internal.
//
// The data directory is the public application-data directory (ZKPUBAPPDATADIR,
// else "/var/local/torvane/") followed by "cfx/Data/"; every path built here
// ends with "/". It is found and made as every folder of the store's own files
// is (cfxMakeStoreDirectory): a level that is a link or belongs to another
// user is refused, traced with its path and the reason.
#include "support/HResult.h"
#include "zk/qal/String.h"

namespace cfx::utils {

// The data directory's path, whether or not it exists; empty without a public
// application-data directory.
zk::qal::String DataDirectory();

// The data directory when it exists; empty when it does not or is refused.
zk::qal::String ExistingDataDirectory();

// The data directory in `directory`, created (with missing parents) when it
// does not exist: S_OK, or E_FAIL when it cannot be made or is refused.
HRESULT PrepareDataDirectory(zk::qal::String& directory);

// A name that becomes a file name in the data directory ("<name>.ini"): not
// empty, not "." or "..", no '/', and representable in the locale's narrow
// encoding (the file system sees the narrow form).
bool IsUsableFileName(const wchar_t* name);

// A storage name whose settings file "<name>.ini" is its own: a usable file
// name that is none of the store's own base names ("tessel", "cfxjar", "cfx",
// "config", "config3", in any case), whose side files the settings would
// otherwise read and quarantine.
bool IsUsableSettingsName(const wchar_t* name);

// A name that becomes an ini key or section name and must read back as itself:
// not empty, no control characters (line breaks included), no '=', '[' or ']',
// no white space at either end, no leading ';', and representable in the
// locale's narrow encoding.
bool IsUsableIniName(const wchar_t* name);

}  // namespace cfx::utils
