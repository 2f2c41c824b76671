#pragma once
// The installation check of registered components: their library files exist
// and can be read, and the libraries of experts and UI providers load and
// export their creation entry point. Each problem is one line of text.
#include <string>
#include <vector>

#include "source/Common/IEnumString.h"
#include "source/Common/IcfxRegistrar.h"

extern "C" {

// Checks one component (or, for the nil GUID, every dictionary, object
// expert, resource expert and UI provider, in that order) of the process's
// registrar. Declared BOOL, it carries an HRESULT: S_OK when every check
// passed; E_FAIL for a problem (the first failing check's result);
// E_INVALIDARG for a GUID that is not registered; the registrar's failure
// (*problems not written); E_OUTOFMEMORY (reported, *problems not written).
// Otherwise *problems receives the problem lines (one reference).
BOOL cfxCheckComponent(cfxID component, IEnumString** problems);

}  // extern "C"

namespace cfx::utils {

// The check over a given registrar, its lines appended to `problems`. A file
// name that cannot be examined (empty, relative, or an error other than a
// missing file) is a problem line too; nothing is thrown.
HRESULT CheckComponents(IcfxRegistrar& registrar, const cfxID& component, std::vector<std::wstring>& problems);

}  // namespace cfx::utils
