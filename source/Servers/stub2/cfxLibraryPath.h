#pragma once
// Where an implementation library is: the installation directory with one
// final "/", then "lib", the implementation's short name and ".so". A name is
// one file-name component; nothing outside input gives is ever cut to fit, since
// a cut path names another file: an over-long directory token or path, or a name
// holding '/' or "..", is refused with E_FAIL and a trace. So is "cfx", the entry
// library itself, and a directory file that is not a regular file or whose token
// is not an absolute path.
#include <cstddef>
#include <cstdint>

#include "source/Common/cfxStartupOptions.h"
#include "support/HResult.h"
#include "zk/qal/String.h"

// The longest library path, in characters, and the longest directory token of
// the directory file, in bytes.
inline constexpr uint32_t kCfxMaxLibraryPath = 255;
inline constexpr std::size_t kCfxMaxDirectoryToken = 1023;

// The name the record asks for: its implementationName when the record is
// given, at least 60 bytes long, has CFX_STARTUP_IMPLEMENTATION and the name is
// not null; "cfxout" in every other case.
const wchar_t* cfxImplementationName(const cfxStartupOptions* options) noexcept;

// directory (may be empty: the bare file name) + "lib" + name + ".so" into
// `path`. E_FAIL with a trace for an empty name, one holding '/' or "..", the
// name "cfx", or a path longer than kCfxMaxLibraryPath; E_OUTOFMEMORY when the text cannot grow.
HRESULT cfxJoinLibraryPath(const zk::qal::String& directory, const wchar_t* name, zk::qal::String& path) noexcept;

// Reads the directory file now (its first token, in the current locale) and
// joins the record's implementation to it. E_FAIL without a report when the
// file yields no token; E_FAIL with a trace for a token over
// kCfxMaxDirectoryToken bytes, a relative token, a path that is not a regular
// file, and for what cfxJoinLibraryPath refuses; CFX_E_SERVERBUSY with a trace
// when no descriptor is left to open the file.
HRESULT cfxImplementationLibraryPath(const cfxStartupOptions* options, zk::qal::String& path) noexcept;

// Writes the message through the tracer under the failure category.
void cfxTraceLoaderFailure(const char* format, const char* text) noexcept;
