#pragma once
// Choosing, checking and opening the configuration database file, and the plain
// storages of the exported open and create functions.
//
// The configuration file is the registrar's configuration path (default: the data
// directory's "config3.cfx"); an offline configuration's file is the data
// directory's "<offline name>.cfx". A file that is missing or not larger than 256
// bytes holds no configuration: it is created anew and the registrar's schema
// version reset. The file's version word (its first four bytes, big-endian) is
// compared with the registrar's, which follows the file when the file is newer.
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "zk/qal/String.h"

// The data directory ("<public data directory>/cfx/Data/"), which must exist:
// E_FAIL otherwise. Never throws.
HRESULT cfxGetConfigDataDirectory(zk::qal::String& directory);

// The offline name a storage name carries ("CFXOFFLINESTORAGE=<name>[:...]", the
// part before ':'), checked to be usable as a file name: E_FAIL for none, an empty
// one, or one with '/' or "..". Never throws.
HRESULT cfxGetOfflineName(const wchar_t* storageName, zk::qal::String& name);

// A new storage over the options' file, opened (Open2); the caller owns it. The
// offline flag chooses the registrar lookup; newConfiguration is passed to Open2.
HRESULT cfxinOpenStorage4(cfxStartupOptions* options, IcfxStorage** out, BOOL offline, BOOL newConfiguration);

// Opens the configuration file for the singleton: S_OK, CFX_S_NEWCONFIGURATION when
// the file was created, or the first failure (CFX_E_READONLYFILE, E_FAIL without a
// data directory or with a bad offline name, the open's failure). On the way the
// caller's options get CFX_STARTUP_NAME and the file's full path as storage name (a
// cfxAlloc block left to the process).
HRESULT OpenConfigStorage(cfxStartupOptions* options, BOOL offline, IcfxRegistrar* registrar, IcfxStorage** out);
