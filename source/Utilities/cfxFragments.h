#pragma once
// Registry fragments: "*.cfr" files that installers drop into the
// installation's "DataDictionaries/" and "Experts/" folders, each holding a
// "TESSELComponents" section and one section per component. Library-internal.
//
// A fragment is merged into the registry when its modification time differs
// from the one recorded under "Registration" (the time in 100 ns units since
// 1601-01-01 UTC as "<low> <high>", two 32-bit decimals). Merging first
// removes what the fragment contributed before (the components that
// "CFRContentsSection" names it for), then copies its sections: braces are
// stripped from a 38-character "Identifier", "FileName" is completed to a
// library path, a data dictionary gets "FragmentRegistered" 23. Components of
// fragments that no longer exist are removed.
//
// A fragment that cannot be read, or holds a value of 1024 bytes or more, is
// skipped and left where it is (traced): what it contributed before stays, and
// it is tried again by the next process.
#include <cstdint>
#include <string>

namespace cfx::utils {

class RegistryFile;

// Merges every changed fragment of the installation (dictionary fragments
// first, each folder in name order) and removes the stale ones. `install` ends
// with '/'; empty means no installation directory (nothing to merge).
void MergeFragments(RegistryFile& file, const std::string& install);

// The library path a fragment's "FileName" value names: a file-name part
// without '.' becomes "lib<part>.so" (dictionary) or "lib<part>.cfe" (expert);
// a value without '/' or '\' is then placed in install + "DataDictionaries/"
// or install + "Experts/" (unchanged without an installation directory).
std::string CompleteLibraryName(const std::string& value, bool dictionary, const std::string& install);

// The file time of a modification time: 100 ns intervals since 1601-01-01
// UTC, the nanoseconds rounded to the nearest interval, ties to even.
uint64_t WindowsFileTime(int64_t seconds, int64_t nanoseconds);

}  // namespace cfx::utils
