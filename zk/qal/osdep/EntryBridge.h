#pragma once
// Run-time binding to the client entry library (libcfx.so) and the utility
// library (libcfxutils.so) of the installation, found through the directory
// named in "/etc/torvane/cfx/cfx.dir". Every function takes one process-wide
// recursive lock and none throws; while nothing is bound each answers its
// neutral result (null, the zero GUID, E_FAIL in the out value).
//
// Binding is counted: each binding call after the first adds a load
// reference, cfxUnloadBridgeLibraries drops one, and the last drop closes both
// libraries and forgets the directory so that the next binding reads it
// again. cfxBridgeInitialize / cfxBridgeFinalize nest (up to 1000000 deep);
// while initialised the wrappers use the bound functions as they are.
#include <cstdint>

namespace zk::qal::osdep {

// A GUID as the utility library passes it by value.
struct BridgeGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

}  // namespace zk::qal::osdep

// Reads the directory file once (again only after the last unbinding). Its
// first white-space-delimited token is the installation directory; a token
// longer than 1023 bytes is refused, which leaves the directory unknown.
void cfxReadDirFile();
// The installation directory, or null when it is unknown.
const char* cfxGetStorageDirectory();
// The second copy of the installation directory: the same text, or null.
const char* cfxGetInstallationDirectory();
// The eight further text slots of the directory file's reader, which fills
// none of them: the first seven answer null, the eighth its empty text.
const char* cfxGetDirectorySlot1();
const char* cfxGetDirectorySlot2();
const char* cfxGetDirectorySlot3();
const char* cfxGetDirectorySlot4();
const char* cfxGetDirectorySlot5();
const char* cfxGetDirectorySlot6();
const char* cfxGetDirectorySlot7();
const char* cfxGetDirectorySlot8();

void cfxLoadBridgeLibraries();
void cfxUnloadBridgeLibraries();

// The bound cfxInitialize's result on the first call; 0 when nested or not bound.
int32_t cfxBridgeInitialize();
// E_FAIL when not initialised; 0 when still nested; else the bound
// cfxFinalize's result, after which both libraries are unbound.
int32_t cfxBridgeFinalize();

// The configuration opened by the entry library, or null. `result` (when
// given) receives the call's HRESULT, E_FAIL for a success without a
// configuration or when nothing is bound, E_POINTER for null options.
void* cfxBridgeGetConfiguration(uint32_t mode, const wchar_t* storageName,
                                int32_t* result = nullptr);
void* cfxBridgeGetConfigurationEx(const void* startupOptions, int32_t* result = nullptr);

// The utility library's text and GUID helpers; texts are freed with cfxBridgeFree.
wchar_t* cfxBridgeU32ToString(uint32_t value);
wchar_t* cfxBridgeGuidToString(zk::qal::osdep::BridgeGuid guid);
zk::qal::osdep::BridgeGuid cfxBridgeGuidFromString(const wchar_t* text);
void cfxBridgeFree(void* block);
// True when both libraries are loaded.
bool cfxBridgeIsLoaded();
