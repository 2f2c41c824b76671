// The exported settings calls over SettingsFile.
//
// Lock order: a call that reads the jar as well (the last server cookie, an
// offline storage's endpoint) takes the jar's lock while it holds the settings
// file's; nothing takes them the other way round.
#include "source/Utilities/cfxSettings.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettingsFile.h"

using cfx::utils::SettingsFile;
using zk::qal::String;

namespace {

// GetLocalConfigurationUrl uses this size too, so "LocalServerEndpoint3" may have 63 bytes there
// but 255 when cfxGetClientSettings reads the same key.
constexpr uint32_t kCacheValueSize = 64;
constexpr uint32_t kValueSize = 256;
// Also the index whose local endpoint goes into the address that GetLocalConfigurationUrl builds.
constexpr uint32_t kDefaultsIndex = 3;

// "<name><index>", the index in decimal.
std::string IndexedKey(const char* name, uint32_t index) {
  // Holds the ten digits of 4294967295, the largest index, and the terminator with room to spare.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(index));
  return std::string(name) + digits;
}

// The indexed text keys and their defaults, which hold for index 3 only unless
// said otherwise.
struct TextKey {
  const char* name;
  // Used when the key is missing. ReadIndexed passes null in its place where the default does not
  // hold, and null turns a missing key into E_FAIL.
  const wchar_t* fallback;
  bool everyIndex = false;
};
// Kept out of the TextKey constants because its value is read as a number, through ReadSwitch.
constexpr char kRemoteServerEnabled[] = "RemoteServerEnabled";
constexpr TextKey kBootstrapEndpoint{"BootstrapEndpoint", L"62602"};
constexpr TextKey kRemoteServerProtocol{"RemoteServerProtocol", L"ncacn_ip_tcp"};
constexpr TextKey kRemoteServerEndpoint{"RemoteServerEndpoint", L"51700"};
constexpr TextKey kRemoteEventPort{"RemoteEventPort", L"57616"};
constexpr TextKey kLocalServerProtocol{"LocalServerProtocol", L"ncalrpc"};
constexpr TextKey kLocalServerEndpoint{"LocalServerEndpoint", L"61900"};
// The empty text is a real default and differs from null: a missing key gives the caller an empty
// string and no failure, whatever the index.
constexpr TextKey kEventNameAppend{"EventNameAppend", L"", true};

// Returns before the lookup when the output is not wanted, so an oversized value under an unwanted
// key cannot fail the call. When the lookup yields nothing, *out keeps what the caller had in it
// and the failure is already recorded in the file object.
void ReadUnsigned(SettingsFile& file, const char* key, uint32_t fallback, uint32_t* out) {
  if (out == nullptr) return;
  if (const std::optional<uint32_t> value = file.unsignedValue(key, fallback)) *out = *value;
}

void ReadSigned(SettingsFile& file, const char* key, int32_t fallback, int32_t* out) {
  if (out == nullptr) return;
  if (const std::optional<int32_t> value = file.signedValue(key, fallback)) *out = *value;
}

// A signed number reduced to 0 or 1.
void ReadSwitch(SettingsFile& file, const std::string& key, BOOL fallback, BOOL* out) {
  // The key is a std::string here, unlike in the other number readers, because one of the switches
  // has an indexed name.
  if (out == nullptr) return;
  // Any non-zero number counts as on, so -5 gives 1. The fallback goes through the same reduction.
  if (const std::optional<int32_t> value = file.signedValue(key.c_str(), fallback)) *out = *value != 0 ? 1 : 0;
}

// A signed number of which a negative value gives 0.
void ReadCount(SettingsFile& file, const char* key, int32_t fallback, uint32_t* out) {
  if (out == nullptr) return;
  // The sign has to be tested before the cast: -5 cast directly would come out as 4294967291
  // instead of 0.
  if (const std::optional<int32_t> value = file.signedValue(key, fallback))
    *out = *value < 0 ? 0 : static_cast<uint32_t>(*value);
}

// The result of the copy goes to fail, which ignores success, so a failed allocation is remembered
// while the caller goes on to the next output.
void CopyOut(SettingsFile& file, const String& text, wchar_t** out) {
  file.fail(cfxDuplicateString2(text.c_str(), out));
}

// A null fallback makes the key mandatory: textValue then records E_FAIL for a missing key and
// nothing is written to *out.
void ReadText(SettingsFile& file, const std::string& key, const wchar_t* fallback, wchar_t** out) {
  if (out == nullptr) return;
  if (const std::optional<String> value = file.textValue(key.c_str(), fallback)) CopyOut(file, *value, out);
}

// Reads "<name><index>". With index 3 a missing "BootstrapEndpoint3" gives "62602"; with index 5 a
// missing "BootstrapEndpoint5" is E_FAIL, while a missing "EventNameAppend5" still gives the empty
// text.
void ReadIndexed(SettingsFile& file, const TextKey& key, uint32_t index, wchar_t** out) {
  const bool defaulted = key.everyIndex || index == kDefaultsIndex;
  ReadText(file, IndexedKey(key.name, index), defaulted ? key.fallback : nullptr, out);
}

// Reads straight through without testing each step. The file object keeps the first failure, so
// one bad value costs only its own output and the return value still reports it.
HRESULT GetClientCacheSettings(uint32_t* objectCacheLimit, uint32_t* objectCacheFlushPercentage,
                               uint32_t* missingObjectLimit, uint32_t* missingClassLimit, uint32_t* bufferCacheLimit,
                               uint32_t* bufferCacheMinimumLimit, uint32_t* bufferCacheFlushPercentage,
                               uint32_t* garbageCollectorInterval, BOOL useName, const wchar_t* name) {
  SettingsFile file(kCacheValueSize);
  // On false no output has been touched. True does not promise that a file was found: without a
  // data directory open also returns true, and the reads below then answer their defaults.
  if (!file.open(useName != 0, name)) return file.result();
  ReadUnsigned(file, "ClientObjectCacheLimit", 150000, objectCacheLimit);
  ReadUnsigned(file, "ClientObjectCacheFlushPercentage", 20, objectCacheFlushPercentage);
  ReadUnsigned(file, "ClientMissingObjectLimit", 20000, missingObjectLimit);
  ReadUnsigned(file, "ClientMissingClassLimit", 1000, missingClassLimit);
  ReadUnsigned(file, "ClientBufferCacheLimit", 0x2000000, bufferCacheLimit);
  ReadUnsigned(file, "ClientBufferCacheMinimumLimit", 0x200000, bufferCacheMinimumLimit);
  ReadUnsigned(file, "ClientBufferCacheFlushPercentage", 20, bufferCacheFlushPercentage);
  ReadUnsigned(file, "GarbageCollectorInterval", 20000, garbageCollectorInterval);
  return file.result();
}

// Combines indexed keys, keys common to all servers and the cookie from the jar. A failure in one
// of them does not stop the rest; the first one becomes the result.
HRESULT GetServerSettings(uint32_t serverIndex, BOOL* remoteServerEnabled, wchar_t** bootstrapEndpoint,
                          wchar_t** remoteProtocol, wchar_t** remoteEndpoint, wchar_t** remoteEventPort,
                          wchar_t** localProtocol, wchar_t** localEndpoint, int32_t* lastServerCookie,
                          wchar_t** eventNameAppend, int32_t* backupFrequency, BOOL useName, const wchar_t* name,
                          BOOL* journalingOptions, BOOL* validateDBStructure, uint32_t* numCheckpoints,
                          BOOL* createCheckpoints) {
  SettingsFile file(kValueSize);
  if (!file.open(useName != 0, name)) return file.result();
  // The fallback 0 is passed for every index, since ReadIndexed and its index test are not
  // involved. A missing key therefore never fails the call here.
  ReadSwitch(file, IndexedKey(kRemoteServerEnabled, serverIndex), 0, remoteServerEnabled);
  ReadIndexed(file, kBootstrapEndpoint, serverIndex, bootstrapEndpoint);
  ReadIndexed(file, kRemoteServerProtocol, serverIndex, remoteProtocol);
  ReadIndexed(file, kRemoteServerEndpoint, serverIndex, remoteEndpoint);
  ReadIndexed(file, kRemoteEventPort, serverIndex, remoteEventPort);
  ReadIndexed(file, kLocalServerProtocol, serverIndex, localProtocol);
  ReadIndexed(file, kLocalServerEndpoint, serverIndex, localEndpoint);
  if (lastServerCookie != nullptr) {
    // Read into a local first, so that a failing read leaves the caller's variable as it was.
    int32_t cookie = 0;
    const HRESULT read = cfx::utils::ReadLastServerCookie(&cookie, file.dataDirectory());
    if (SUCCEEDED(read)) *lastServerCookie = cookie;
    // Called on success as well, where it does nothing. An earlier failure from the reads above is
    // kept in preference to this one.
    file.fail(read);
  }
  ReadIndexed(file, kEventNameAppend, serverIndex, eventNameAppend);
  ReadSigned(file, "MaxBackupFrequency", 86400, backupFrequency);
  ReadSwitch(file, "JournalingOptions", 1, journalingOptions);
  ReadSwitch(file, "ValidateDBStructure", 1, validateDBStructure);
  // Goes through ReadCount and not ReadUnsigned because the number in the file is signed while the
  // output is not.
  ReadCount(file, "NumCheckpoints", 100, numCheckpoints);
  ReadSwitch(file, "CreateCheckpoints", 1, createCheckpoints);
  return file.result();
}

// `offline` does two jobs: it makes open use the named file, and for a local connection it moves
// the endpoint from the settings file to the jar.
HRESULT GetClientSettings(uint32_t serverIndex, BOOL remote, BOOL offline, const wchar_t* name,
                          wchar_t** bootstrapEndpoint, wchar_t** protocol, wchar_t** endpoint,
                          wchar_t** remoteEventPort, wchar_t** eventNameAppend) {
  SettingsFile file(kValueSize);
  if (!file.open(offline != 0, name)) return file.result();
  ReadIndexed(file, kEventNameAppend, serverIndex, eventNameAppend);
  ReadIndexed(file, kBootstrapEndpoint, serverIndex, bootstrapEndpoint);
  // Tested before the offline case, so a client that is both remote and offline takes its endpoint
  // from the named settings file and the jar is not asked.
  if (remote != 0) {
    ReadIndexed(file, kRemoteServerProtocol, serverIndex, protocol);
    ReadIndexed(file, kRemoteServerEndpoint, serverIndex, endpoint);
    ReadIndexed(file, kRemoteEventPort, serverIndex, remoteEventPort);
    return file.result();
  }
  ReadIndexed(file, kLocalServerProtocol, serverIndex, protocol);
  // The jar is asked only when the endpoint is wanted. With a null endpoint the other branch runs,
  // and ReadIndexed returns at once without reading the key.
  if (endpoint != nullptr && offline != 0) {
    file.fail(cfx::utils::HandOutOfflineEndpoint(name, endpoint));
  } else {
    ReadIndexed(file, kLocalServerEndpoint, serverIndex, endpoint);
  }
  return file.result();
}

// The address is built once, by the first call that reads it without failure.
HRESULT GetLocalConfigurationUrl(wchar_t** url) {
  // Guards `cached` and is held through the file read, so threads that arrive during the first
  // build wait for it and then find the address ready.
  static std::mutex lock;
  static String cached;
  const std::lock_guard<std::mutex> guard(lock);
  if (cached.empty()) {
    SettingsFile file(kCacheValueSize);
    if (!file.open(false, nullptr)) return file.result();
    const std::optional<String> endpoint =
        file.textValue(IndexedKey(kLocalServerEndpoint.name, kDefaultsIndex).c_str(), kLocalServerEndpoint.fallback);
    // Checks the result and not just the optional: a damaged side file can answer the default and
    // still be a failure, and such an address must not be kept. Past this line the endpoint holds
    // a value, because textValue records a failure whenever it returns none.
    if (FAILED(file.result())) return file.result();
    String address(L"127.0.0.1:");
    address += *endpoint;
    cached = address;
  }
  // Each caller gets a copy of its own, made while the lock is still held.
  return cfxDuplicateString2(cached.c_str(), url);
}

}  // namespace

// The text given to Guarded repeats the signature by hand, so a change to the parameters has to be
// made there too.
extern "C" HRESULT cfxGetClientCacheSettings(uint32_t* objectCacheLimit, uint32_t* objectCacheFlushPercentage,
                                             uint32_t* missingObjectLimit, uint32_t* missingClassLimit,
                                             uint32_t* bufferCacheLimit, uint32_t* bufferCacheMinimumLimit,
                                             uint32_t* bufferCacheFlushPercentage,
                                             uint32_t* garbageCollectorInterval, BOOL useName,
                                             const wchar_t* name) {
  return cfx::utils::Guarded(
      "HRESULT cfxGetClientCacheSettings(ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, ULONG*, BOOL, "
      "const wchar_t*)",
      [&] {
        return GetClientCacheSettings(objectCacheLimit, objectCacheFlushPercentage, missingObjectLimit,
                                      missingClassLimit, bufferCacheLimit, bufferCacheMinimumLimit,
                                      bufferCacheFlushPercentage, garbageCollectorInterval, useName, name);
      });
}

// Many neighbouring parameters share the type wchar_t** or BOOL*, so the compiler would not notice
// two of them swapped. Keep the order the same here, in the header and in the inner call.
extern "C" HRESULT cfxGetServerSettings(uint32_t serverIndex, BOOL* remoteServerEnabled,
                                        wchar_t** bootstrapEndpoint, wchar_t** remoteProtocol,
                                        wchar_t** remoteEndpoint, wchar_t** remoteEventPort,
                                        wchar_t** localProtocol, wchar_t** localEndpoint,
                                        int32_t* lastServerCookie, wchar_t** eventNameAppend,
                                        int32_t* backupFrequency, BOOL useName, const wchar_t* name,
                                        BOOL* journalingOptions, BOOL* validateDBStructure,
                                        uint32_t* numCheckpoints, BOOL* createCheckpoints) {
  return cfx::utils::Guarded(
      "HRESULT cfxGetServerSettings(ULONG, BOOL*, wchar_t**, wchar_t**, wchar_t**, wchar_t**, wchar_t**, "
      "wchar_t**, long int*, wchar_t**, long int*, BOOL, const wchar_t*, BOOL*, BOOL*, ULONG*, BOOL*)",
      [&] {
        return GetServerSettings(serverIndex, remoteServerEnabled, bootstrapEndpoint, remoteProtocol,
                                 remoteEndpoint, remoteEventPort, localProtocol, localEndpoint, lastServerCookie,
                                 eventNameAppend, backupFrequency, useName, name, journalingOptions,
                                 validateDBStructure, numCheckpoints, createCheckpoints);
      });
}

// The lambda captures the parameters by reference and is therefore valid only until this call
// returns.
extern "C" HRESULT cfxGetClientSettings(uint32_t serverIndex, BOOL remote, BOOL offline, const wchar_t* name,
                                        wchar_t** bootstrapEndpoint, wchar_t** protocol, wchar_t** endpoint,
                                        wchar_t** remoteEventPort, wchar_t** eventNameAppend) {
  return cfx::utils::Guarded(
      "HRESULT cfxGetClientSettings(ULONG, BOOL, BOOL, const wchar_t*, wchar_t**, wchar_t**, wchar_t**, "
      "wchar_t**, wchar_t**)",
      [&] {
        return GetClientSettings(serverIndex, remote, offline, name, bootstrapEndpoint, protocol, endpoint,
                                 remoteEventPort, eventNameAppend);
      });
}

extern "C" HRESULT cfxGetLocalConfigurationURL(wchar_t** url) {
  // The URL is the only output, so null cannot mean "not wanted" as it does in the other settings
  // calls. It is refused before the file is read or the lock taken.
  if (url == nullptr) return E_FAIL;
  return cfx::utils::Guarded("HRESULT cfxGetLocalConfigurationURL(wchar_t**)",
                             [&] { return GetLocalConfigurationUrl(url); });
}
