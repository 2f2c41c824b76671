/*
 * Keeps the cookie, server identity, process ids and offline endpoints in the jar. The exported
 * calls run their work inside Guarded. Each operation finds the data directory, builds a Jar on
 * it, works on the parsed document and saves. Operations that always write take the lock at once
 * with lockAndRead; those that usually only read go through FindOrLock, which locks only when
 * something must be stored. A change is sound only between taking that lock and save(), because
 * the jar is shared with other processes. Outputs are written once the value is known to be in the
 * jar, apart from the cookie's answer to a reader without write access.
 */
#include "source/Utilities/cfxJar.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxDataDirectory.h"
#include "source/Utilities/cfxTestHook.h"
#include "source/Utilities/cfxValidatedIni.h"
#include "support/CcfIniDocument.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace path = zk::qal::osdep::path;

namespace {

constexpr char kCookieSection[] = "CookieSection";
constexpr char kCookieKey[] = "LastServerCookie";
constexpr char kServerSection[] = "ServerSection";
constexpr char kIdentityKey[] = "ServerIdentity";
constexpr char kProcessIdKey[] = "ServerProcessID";
constexpr char kOfflineSection[] = "OfflineStorageSection";
constexpr char kNextEndpointKey[] = "NextEndpt";
constexpr wchar_t kJarName[] = L"cfxjar.ini";
// Passed to Lookup as the size limit, so 63 bytes is the longest value accepted.
constexpr uint32_t kValueSize = 64;
constexpr uint32_t kKeySize = 1024;
// Both ends count: 62100 - 61901 + 1 = 200 endpoints.
constexpr uint32_t kEndpointCount = cfx::utils::kLastOfflineEndpoint - cfx::utils::kFirstOfflineEndpoint + 1;

// The jar of a data directory.
struct Jar : cfx::utils::ValidatedIni {
  explicit Jar(const String& dataDirectory) : ValidatedIni(PathIn(dataDirectory), false) {}
  // The jar's name is appended without a separator, so the directory must already end with one.
  static String PathIn(const String& dataDirectory) {
    String path = dataDirectory;
    path += kJarName;
    return path;
  }
  // Hides the base class's save, so that changes made through a Jar pass the jar's own test
  // points. UpdateJarDigest takes the base type and therefore reaches the save with the three
  // names.
  HRESULT save() { return cfx::utils::UpdateJarDigest(*this); }

  // A value looked up first without the jar's lock and, when it is missing
  // or not `usable`, again under the lock, which the caller then holds to
  // store one: only a jar that must change is locked. S_OK with the value;
  // S_FALSE with the lock held; E_FAIL for a value longer than 63 bytes; the
  // open's failure (E_ACCESSDENIED for a user who may not write the jar).
  HRESULT FindOrLock(const char* section, const char* key, std::string& value,
                     bool (*usable)(const std::string&) = nullptr) {
    // At most two rounds: the first reads without the lock, the second under it. The second lookup
    // is needed because another process may have stored the value between the two; without it, two
    // processes could each make an identity and the later save would replace the first.
    for (bool locked = false;; locked = true) {
      const HRESULT opened = locked ? lockAndRead() : read(false);
      // Having a document decides whether to go on, not the result code; the code is passed on
      // only when there is nothing to look into.
      if (!hasDocument()) return opened;
      switch (doc().Lookup(section, key, kValueSize, value)) {
        case CcfIniLookup::kFound:
          if (usable == nullptr || usable(value)) return S_OK;
          break;
        case CcfIniLookup::kTooLong:
          return E_FAIL;
        case CcfIniLookup::kMissing:
          break;
      }
      // Missing or unusable even under the lock, so the caller may now store its own. After
      // S_FALSE, value may still hold the refused text and must not be used.
      if (locked) return S_FALSE;
    }
  }
};

// An endpoint number written by this library: decimal digits only, in range.
bool ParseEndpoint(const std::string& text, uint32_t& number) {
  // from_chars takes no leading blank or sign, and requiring stop == end refuses trailing
  // characters, so "61950x" fails. A number that parses but is out of range has already been
  // written to number when false is returned, so callers must not use it then.
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  return error == std::errc() && stop == end && number >= cfx::utils::kFirstOfflineEndpoint &&
         number <= cfx::utils::kLastOfflineEndpoint;
}

// The longest 64-bit value takes 20 characters with its sign, so 24 bytes hold it and the
// terminator.
std::string Decimal(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return text;
}

// The endpoints that storages other than the one asking hold.
std::set<uint32_t> HeldEndpoints(CcfIniDocument& manager) {
  std::set<uint32_t> held;
  const uint32_t count = manager.GetItemCount(kOfflineSection);
  // Items are numbered from 1. Entries whose name cannot be fetched, or whose value is not an
  // endpoint in range, hold nothing.
  for (uint32_t n = 1; n <= count; ++n) {
    char key[kKeySize];
    std::string value;
    uint32_t number = 0;
    if (manager.GetItemName(kOfflineSection, n, key, sizeof key) != S_OK) continue;
    // The counter lives in the same section as the storages. Counted as one of them, a NextEndpt
    // of 61905 would make 61905 look taken and it would be skipped.
    if (::strcasecmp(key, kNextEndpointKey) == 0) continue;
    if (manager.Lookup(kOfflineSection, key, kValueSize, value) == CcfIniLookup::kFound && ParseEndpoint(value, number))
      held.insert(number);
  }
  return held;
}

// The first endpoint from "NextEndpt" on that nobody holds; 0 when all are held.
uint32_t FreeEndpoint(CcfIniDocument& manager) {
  std::string text;
  uint32_t next = cfx::utils::kFirstOfflineEndpoint;
  // The start is set again on failure because ParseEndpoint may have left an out-of-range number
  // in next. With 5, the unsigned subtraction below would wrap around.
  if (manager.Lookup(kOfflineSection, kNextEndpointKey, kValueSize, text) != CcfIniLookup::kFound || !ParseEndpoint(text, next))
    next = cfx::utils::kFirstOfflineEndpoint;
  const std::set<uint32_t> held = HeldEndpoints(manager);
  // One full turn over the range, starting at next. With next 62100, step 0 gives offset 199 and
  // tries 62100; step 1 gives 200 % 200 = 0 and tries 61901.
  for (uint32_t step = 0; step < kEndpointCount; ++step) {
    const uint32_t candidate =
        cfx::utils::kFirstOfflineEndpoint + (next - cfx::utils::kFirstOfflineEndpoint + step) % kEndpointCount;
    if (held.count(candidate) == 0) return candidate;
  }
  return 0;
}

// A storage named like the counter, in whatever case, would read, overwrite or remove NextEndpt,
// so that name is refused along with names that cannot be keys.
bool IsStorageKey(const wchar_t* name) {
  // Keys compare without regard to case.
  return cfx::utils::IsUsableIniName(name) && ::strcasecmp(ANSIString(String(name)).c_str(), kNextEndpointKey) != 0;
}

// A server identity as stored: braces optional. Anything else, and the nil
// GUID, is no identity.
bool ParseIdentity(const std::string& text, GUID& identity) {
  // Braces are added only when the text has no '{' at all, so a bare 36-character GUID becomes the
  // 38-character form; other text goes to the parser as it stands.
  String braced(text.c_str());
  if (text.find('{') == std::string::npos) braced = String(("{" + text + "}").c_str());
  return cfxParseGuid(braced.c_str(), &identity) == S_OK && std::memcmp(&identity, &kCfxNilID, sizeof identity) != 0;
}

HRESULT SetServerCookie(int32_t cookie) {
  // Only an existing directory is used; the calls below prepare one when needed.
  const String directory = cfx::utils::ExistingDataDirectory();
  if (directory.empty()) return E_FAIL;
  Jar jar(directory);
  const HRESULT opened = jar.lockAndRead();
  if (!jar.hasDocument()) return opened;
  if (jar.doc().PutString(kCookieSection, kCookieKey, Decimal(cookie).c_str(), 0) != S_OK) return E_FAIL;
  return jar.save();
}

HRESULT GetServerIdentity(GUID* identity) {
  if (identity == nullptr) return E_POINTER;
  String directory = cfx::utils::ExistingDataDirectory();
  if (directory.empty() && FAILED(cfx::utils::PrepareDataDirectory(directory))) return E_FAIL;
  Jar jar(directory);
  std::string text;
  // With ParseIdentity as the test, a stored text that is no identity counts as missing and is
  // replaced under the lock.
  const HRESULT found = jar.FindOrLock(kServerSection, kIdentityKey, text, [](const std::string& stored) {
    GUID parsed;
    return ParseIdentity(stored, parsed);
  });
  if (found == S_OK) {
    // The test above only said yes or no, so the accepted text is parsed again for its value.
    ParseIdentity(text, *identity);
    return S_OK;
  }
  if (found != S_FALSE) return found;
  GUID made;
  if (FAILED(cfxCreateGuid(&made))) return E_FAIL;
  const ANSIString braced(cfxGuidToBracedString(made));
  if (braced.empty() || jar.doc().PutString(kServerSection, kIdentityKey, braced.c_str(), 0) != S_OK)
    return E_FAIL;
  const HRESULT result = jar.save();
  // Handed out only after the save, so a caller does not go on with an identity that other
  // processes will never see.
  if (SUCCEEDED(result)) *identity = made;
  return result;
}

HRESULT AddServerProcessId(const wchar_t* serverName, int32_t processId) {
  if (serverName == nullptr) return E_POINTER;
  if (!cfx::utils::IsUsableIniName(serverName)) return E_INVALIDARG;
  String directory;
  if (FAILED(cfx::utils::PrepareDataDirectory(directory))) return E_FAIL;
  Jar jar(directory);
  const HRESULT opened = jar.lockAndRead();
  if (!jar.hasDocument()) return opened;
  // The server's name is itself the section, so each server has its own ServerProcessID and a
  // later call for the same name replaces it.
  const ANSIString section{String(serverName)};
  if (jar.doc().PutString(section.c_str(), kProcessIdKey, Decimal(processId).c_str(), 0) != S_OK) return E_FAIL;
  return jar.save();
}

HRESULT RemoveOfflineStorage(const wchar_t* storageName) {
  if (storageName == nullptr) return E_POINTER;
  if (!IsStorageKey(storageName)) return E_INVALIDARG;
  String directory;
  if (FAILED(cfx::utils::PrepareDataDirectory(directory))) return E_FAIL;
  Jar jar(directory);
  const HRESULT opened = jar.lockAndRead();
  if (!jar.hasDocument()) return opened;
  const ANSIString key{String(storageName)};
  // NextEndpt is left alone, so the freed number is handed out again only when a search starting
  // there reaches it.
  if (jar.doc().RemoveItem(kOfflineSection, key.c_str()) != S_OK) return E_FAIL;
  return jar.save();
}

HRESULT HandOut(const wchar_t* storageName, wchar_t** endpoint) {
  if (storageName == nullptr || endpoint == nullptr) return E_POINTER;
  if (!IsStorageKey(storageName)) return E_INVALIDARG;
  String directory;
  if (FAILED(cfx::utils::PrepareDataDirectory(directory))) return E_FAIL;
  const ANSIString key{String(storageName)};
  Jar jar(directory);
  std::string value;
  // A storage that holds an endpoint is answered without the lock; a new one
  // is recorded under it, across the whole read-modify-write, so a client
  // that may not write the jar learns so (E_ACCESSDENIED).
  const HRESULT found = jar.FindOrLock(kOfflineSection, key.c_str(), value);
  if (found == S_OK) return cfxDuplicateString2(String(value.c_str()).c_str(), endpoint);
  if (found != S_FALSE) return found;
  // The lock is held here and this storage has no entry, so every endpoint found in the section
  // belongs to another storage.
  const uint32_t number = FreeEndpoint(jar.doc());
  if (number == 0) return E_FAIL;
  // The counter moves past the number just given: 61950 leaves 61951, and 62100 goes back to
  // 61901.
  const uint32_t next = number == cfx::utils::kLastOfflineEndpoint ? cfx::utils::kFirstOfflineEndpoint : number + 1;
  value = Decimal(number);
  // The entry and the counter go into the same save. If either cannot be put, the call returns
  // before saving.
  if (jar.doc().PutString(kOfflineSection, key.c_str(), value.c_str(), 0) != S_OK ||
      jar.doc().PutString(kOfflineSection, kNextEndpointKey, Decimal(next).c_str(), 0) != S_OK)
    return E_FAIL;
  const HRESULT updated = jar.save();
  // An endpoint that could not be recorded is not returned, since another storage could be given
  // the same number.
  if (FAILED(updated)) return updated;
  return cfxDuplicateString2(String(value.c_str()).c_str(), endpoint);
}

}  // namespace

extern "C" HRESULT cfxSetServerCookie(int32_t cookie) {
  return cfx::utils::Guarded("HRESULT cfxSetServerCookie(int)", [&] { return SetServerCookie(cookie); });
}

extern "C" HRESULT cfxGetServerIdentity(GUID* identity) {
  return cfx::utils::Guarded("HRESULT cfxGetServerIdentity(GUID*)", [&] { return GetServerIdentity(identity); });
}

extern "C" HRESULT cfxAddSvrProcessIDToJar(const wchar_t* serverName, int32_t processId) {
  return cfx::utils::Guarded("HRESULT cfxAddSvrProcessIDToJar(const wchar_t*, long int)",
                             [&] { return AddServerProcessId(serverName, processId); });
}

extern "C" HRESULT cfxRemoveOfflineStorageFromJar(const wchar_t* storageName) {
  return cfx::utils::Guarded("HRESULT cfxRemoveOfflineStorageFromJar(const wchar_t*)",
                             [&] { return RemoveOfflineStorage(storageName); });
}

namespace cfx::utils {

// Does not go through Guarded, unlike the exported calls, so an exception reaches the caller.
HRESULT ReadLastServerCookie(int32_t* cookie, const String& dataDirectory) {
  if (cookie == nullptr) return E_POINTER;
  String directory = dataDirectory;
  if (directory.empty() && FAILED(PrepareDataDirectory(directory))) return E_FAIL;
  Jar jar(directory);
  std::string text;
  const HRESULT found = jar.FindOrLock(kCookieSection, kCookieKey, text);
  if (found == S_OK) {
    *cookie = cfxI32FromString(String(text.c_str()).c_str());
    return S_OK;
  }
  // A reader who may not write the jar gets the cookie it would store.
  if (found == E_ACCESSDENIED) {
    *cookie = 0;
    return S_OK;
  }
  // An over-long value or a failed open ends here with the cookie unwritten; S_FALSE goes on with
  // the lock held.
  if (found != S_FALSE) return found;
  if (jar.doc().PutString(kCookieSection, kCookieKey, "0", 0) != S_OK) return E_FAIL;
  const HRESULT result = jar.save();
  if (SUCCEEDED(result)) *cookie = 0;
  return result;
}

HRESULT HandOutOfflineEndpoint(const wchar_t* storageName, wchar_t** endpoint) {
  // The text is the signature of cfxGetOfflineEndpoint, not of this function.
  return Guarded("HRESULT cfxGetOfflineEndpoint(const wchar_t*, wchar_t**)",
                 [&] { return HandOut(storageName, endpoint); });
}

HRESULT UpdateJarDigest(ValidatedIni& jar) {
  return jar.save({"cfxjarPendingChecksumSet", "cfxjarInvalidChecksumSet", "cfxjarValidChecksumSet"});
}

}  // namespace cfx::utils
