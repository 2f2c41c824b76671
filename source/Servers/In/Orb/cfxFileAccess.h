#pragma once
// Access of the folders and files the in-process storage makes for everyone who
// uses the store: directories 0755, files 0644. Nothing the store keeps is ever
// world-writable; a symbolic link is refused, never followed.
#include "support/HResult.h"
#include "zk/qal/String.h"

// S_OK; E_FAIL when the path is missing, a link, or chmod fails.
HRESULT cfxSetFullFileAccess(const zk::qal::String& path);
