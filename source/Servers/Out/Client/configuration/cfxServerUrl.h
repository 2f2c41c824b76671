#pragma once
// Server URLs of the out-of-process client: a caller's storage name turned into
// the normalised URL that keys the process's shared configurations and the
// connection to the service.
//
// Forms of a storage name:
//   null, "", "localhost", "local" (any case)   this machine's service
//   host                                        ports from the settings; a name is resolved
//   host:ports                                  up to three ports "server,event,bootstrap"
//   host:ports:CFXOFFLINESTORAGE=name           an offline storage of this machine
//   host::RT::target[:ports]                    a real-time target's service, its ports
//                                               asked of the host's service locator
// The normalised URL is "address:server,event,bootstrap" for another machine,
// "127.0.0.1:port text" for this one, followed by ":" and the offline part for
// an offline storage. Port texts are kept as given, never cut: a port that is
// no number is the binding's to refuse. Two callers share a configuration
// exactly when their normalised URLs are equal.
#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

// S_OK, or E_OUTOFMEMORY (reported) when a copy cannot be made. `offlineName`
// is the upper-cased name of an offline storage (it selects the settings the
// local endpoint comes from). *portList, when asked for, is a new cfxAlloc
// array the caller frees (not written for a real-time name); rtTarget tells
// whether the name had the "::RT::" form. A host name without ports is
// replaced by its first IPv4 address; a host with ports is kept as written.
HRESULT NormalizeServerURL(const wchar_t* url, BOOL offline, const wchar_t* offlineName, zk::qal::String& normalized,
                           BOOL& rtTarget, wchar_t** portList);

// The target text of an "::RT::" name: "RT::" + target + its ports (from the
// settings when the name gives none); empty for every other name. May throw
// std::bad_alloc.
void GetRTTargetText(const wchar_t* name, zk::qal::String& text);

// The "::RT::" branch of NormalizeServerURL; `marker` is where "::RT::" starts.
// May throw std::bad_alloc.
void NormalizeRTServerURL(const zk::qal::String& url, size_t marker, zk::qal::String& result);

// Whether an offline storage name may become part of file and event names:
// not empty, only letters, digits, '-' and '_' (the service's own rule).
bool IsUsableOfflineStorageName(const wchar_t* name);
