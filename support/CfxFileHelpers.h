#pragma once
// Small file helpers of the ini store, shared with the settings registrar.
#include <cstdint>

#include "support/HResult.h"
#include "zk/qal/AbsTime.h"
#include "zk/qal/String.h"

// The current local date as "_MMDDYYYY".
zk::qal::String cfxFormatDateSuffix();

// A malloc'ed copy of a NUL-terminated wide text: S_OK, E_POINTER for a null
// argument, E_OUTOFMEMORY.
HRESULT cfxDuplicateWideString(const wchar_t* text, wchar_t** copy);

// The file's modification time; AbsTime::Smallest when it cannot be examined.
zk::qal::AbsTime cfxGetFileModificationTime(const zk::qal::String& path);

// Replaces `paths` with the files "<directory>/*.<extension>", sorted: S_OK
// when at least one was found, S_FALSE when none. A PosixError of the search
// passes on with `paths` unchanged.
HRESULT cfxListFilesByExtension(const zk::qal::String& directory, const zk::qal::String& extension,
                                zk::qal::StringVector& paths);
