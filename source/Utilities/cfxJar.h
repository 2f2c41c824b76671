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
// Every change is saved at once with its digest side file (cfxjar.cf5), which
// the next open checks (cfxValidatedIni.h): a jar that matches neither its
// digest nor the pending one of a save is quarantined and starts anew (cookie
// 0, a new identity, no endpoints). Values longer than 63 bytes are refused,
// never cut.
//
// Who writes the jar: whoever may write the data directory, which the jar's
// private lock file beside it ("cfxjar.ini.lock") tells. Every change holds
// that lock across its read-modify-write, so changes of all processes are
// serialised; reads take no lock. A caller who may not write the jar reads
// it: a recorded endpoint, the identity and the cookie are answered; a call
// that would have to store something fails with E_ACCESSDENIED, except the
// cookie, whose missing value is answered as the 0 it would store.
//
// A call that cannot reach the jar fails (E_FAIL, or the open's result) and
// leaves its output unwritten.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

namespace cfx::utils {
class ValidatedIni;
}

extern "C" {

// Stores the last server cookie. E_FAIL when the data directory does not exist
// (it is not made here).
HRESULT cfxSetServerCookie(int32_t cookie);
// The server identity, made and stored the first time, and again whenever the
// stored text is not a GUID (or is the nil GUID).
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

// After a change, with the jar locked: saves it with its digests
// (ValidatedIni::save), passing the test points "cfxjarPendingChecksumSet"
// after the pending digest, "cfxjarInvalidChecksumSet" after the new jar and
// "cfxjarValidChecksumSet" after its digest.
HRESULT UpdateJarDigest(ValidatedIni& jar);

}  // namespace cfx::utils
