#pragma once
// Ini files checked against an MD5 digest side file: the settings files and the
// jar file. Library-internal.
//
// The side file of "<dir>/<base>.<ext>" is "<dir>/<base>.cf5": exactly 16 bytes,
// the digest of the ini file as last saved by its owner. A file whose side file
// is damaged, or whose digest does not match, is moved aside to
// "<path>_MMDDYYYY.bad" (local date) with its side file removed, and a new empty
// file takes its place.
//
// Every step below runs under the file's named lock (the ini manager's), from
// reading the side file to handing out the manager, so another process cannot
// save the file between the digest read and the check and have a good file
// quarantined.
#include <cstdint>

#include "support/HResult.h"
#include "zk/qal/String.h"

class CcfIniMgr;

// Opens the ini file at `path` (absolute) for reading and writing, without
// automatic save or escapes. *manager receives a new manager, or null:
// - S_OK: the file matched its digest, had no side file, or was quarantined for
//   a mismatch or an unreadable content and made anew;
// - E_FAIL with a manager: the side file was not 16 bytes long; the file was
//   quarantined and made anew;
// - E_FAIL without a manager: the file cannot be opened, even anew;
// - E_OUTOFMEMORY without a manager: the manager could not be had (or a test
//   point said so); the lockdown event is set;
// - E_POINTER for a null argument.
HRESULT CfxjarOpenIniWithValidation(const wchar_t* path, CcfIniMgr** manager);

namespace cfx::utils {

// CfxjarOpenIniWithValidation with the manager's escape processing chosen.
HRESULT OpenValidatedIni(const wchar_t* path, bool escapeValues, CcfIniMgr** manager);

// Replaces the side file of `path` with the 16 bytes atomically (a new file in
// the same directory, synced, renamed over the old one, mode 0644): a reader
// sees the old side file or the new one, never a short one. S_OK or E_FAIL.
HRESULT ReplaceDigestFile(const zk::qal::String& path, const uint8_t digest[16]);

// After a change, with the file's manager open: saves the file and stores its
// new digest in the side file. A missing side file first gets 16 '0' bytes,
// so that a crash before the new digest leaves a mismatch, not an unchecked
// file. The test points (null: none) are passed after the save and after the
// digest is stored. S_OK; E_FAIL or the checksum's failure; E_UNEXPECTED when
// an exception interrupts it.
HRESULT SaveWithDigest(const zk::qal::String& path, CcfIniMgr& manager, const char* savedPoint,
                       const char* digestPoint);

}  // namespace cfx::utils
