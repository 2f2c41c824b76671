#pragma once
// The jar file "cfxjar.ini" in the data directory: the small persistent memory
// of the service and its clients, shared by every process of the machine.
//
//   [CookieSection]          LastServerCookie = <last server cookie, "%d">
//   [ServerSection]          ServerIdentity = <braced upper-case GUID>
//   [<server name>]          ServerProcessID = <process id, "%ld">
//   [OfflineStorageSection]  NextEndpt = <next endpoint to try, 61901..62100>
//                            <storage name> = <that offline storage's endpoint>
//
// Every change is saved at once and followed by a new digest side file
// (cfxjar.cf5), which the next open checks: a jar that does not match is
// quarantined and starts anew (cookie 0, a new identity, no endpoints). Each
// call holds the jar's named lock from its open to its close, so calls of all
// processes are serialised. Values longer than 63 bytes are refused, never cut.
//
// A call that cannot reach the jar fails (E_FAIL, or the open's result) and
// leaves its output unwritten.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

class CcfIniMgr;

extern "C" {

// Stores the last server cookie. E_FAIL when the data directory does not exist
// (it is not made here).
HRESULT cfxSetServerCookie(int32_t cookie);
// The server identity, made and stored the first time.
HRESULT cfxGetServerIdentity(GUID* identity);
// Stores a server's process id in the section named after the server.
// E_INVALIDARG for a name that cannot be a section name.
HRESULT cfxAddSvrProcessIDToJar(const wchar_t* serverName, int32_t processId);
// Removes the endpoint entry of an offline storage: S_OK when removed, E_FAIL
// when it had none, E_INVALIDARG for a name that cannot be a key.
HRESULT cfxRemoveOfflineStorageFromJar(const wchar_t* storageName);

}  // extern "C"

namespace cfx::utils {

// First and last endpoint handed out to offline storages; they cycle.
inline constexpr uint32_t kFirstOfflineEndpoint = 61901;
inline constexpr uint32_t kLastOfflineEndpoint = 62100;

// The last server cookie; a missing one is stored as 0. `dataDirectory` is the
// existing data directory, or empty to have it found and made here.
HRESULT ReadLastServerCookie(int32_t* cookie, const zk::qal::String& dataDirectory);

// The endpoint of an offline storage as a new cfxAlloc string. A storage keeps
// the endpoint it was given first (recorded under its name); a storage without
// one gets the first number from "NextEndpt" on, cycling through
// 61901..62100, that no other storage holds. E_FAIL when all 200 are held;
// E_INVALIDARG for a name that cannot be a key.
HRESULT HandOutOfflineEndpoint(const wchar_t* storageName, wchar_t** endpoint);

// After a change, with the jar's manager open: saves the jar and stores its new
// digest in the side file (a missing side file first gets 16 '0' bytes, so that
// a crash before the new digest leaves a mismatch, not an unchecked jar). Test
// points "cfxjarInvalidChecksumSet" after the save and "cfxjarValidChecksumSet"
// after the digest is stored. S_OK; E_FAIL or the checksum's failure;
// E_UNEXPECTED when an exception interrupts it.
HRESULT UpdateJarDigest(const zk::qal::String& jarPath, CcfIniMgr& manager);

}  // namespace cfx::utils
