#pragma once
// The results of the store's interface operations and exported functions:
// the common component-object codes that support/HResult.h does not carry, and
// the store's own codes in the interface facility (0x8004xxxx failures,
// 0x0004xxxx successes).
#include "support/HResult.h"

inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Failures.
inline constexpr HRESULT CFX_E_NOTFOUND = static_cast<HRESULT>(0x80040301u);           // class or object ID not found
inline constexpr HRESULT CFX_E_NOOBJECT = static_cast<HRESULT>(0x80040303u);           // object hidden, deleted or absent
inline constexpr HRESULT CFX_E_NOATTRIBUTE = static_cast<HRESULT>(0x80040305u);        // attribute missing or unusable
inline constexpr HRESULT CFX_E_TYPEMISMATCH = static_cast<HRESULT>(0x80040306u);       // stored type differs from the accessor's
inline constexpr HRESULT CFX_E_NOSERVER = static_cast<HRESULT>(0x80040309u);           // not connected, or the server is gone
inline constexpr HRESULT CFX_E_NOPNPHANDLERS = static_cast<HRESULT>(0x8004030Au);      // component without plug-and-play handlers
inline constexpr HRESULT CFX_E_READONLY = static_cast<HRESULT>(0x8004030Bu);           // setter called on a class object
inline constexpr HRESULT CFX_E_INVALIDOBJECT = static_cast<HRESULT>(0x8004030Cu);      // foreign object, or empty client name
inline constexpr HRESULT CFX_E_READONLYFILE = static_cast<HRESULT>(0x8004030Du);       // configuration file not writable
inline constexpr HRESULT CFX_E_DATABASE = static_cast<HRESULT>(0x8004030Fu);           // database failure
inline constexpr HRESULT CFX_E_DISCONNECTED = static_cast<HRESULT>(0x80040311u);       // proxy used while disconnected
inline constexpr HRESULT CFX_E_TRANSPORT = static_cast<HRESULT>(0x80040313u);          // RPC status or socket error
inline constexpr HRESULT CFX_E_LOCKDENIED = static_cast<HRESULT>(0x80040316u);         // quantum lock refused to an outsider
inline constexpr HRESULT CFX_E_SERVERBUSY = static_cast<HRESULT>(0x80040318u);         // server unavailable for a new context
inline constexpr HRESULT CFX_E_RECONNECTFAILED = static_cast<HRESULT>(0x8004031Fu);    // reconnection failed
inline constexpr HRESULT CFX_E_UNEXPECTED = static_cast<HRESULT>(0x80040320u);         // exception inside a remote operation
inline constexpr HRESULT CFX_E_SERVERCHANGED = static_cast<HRESULT>(0x80040323u);      // server identity changed
inline constexpr HRESULT CFX_E_RETRY = static_cast<HRESULT>(0x80040328u);              // configuration still loading; retry
inline constexpr HRESULT CFX_E_DISKFULL = static_cast<HRESULT>(0x80040329u);           // insufficient disk space
inline constexpr HRESULT CFX_E_INCOMPATIBLESCHEMA = static_cast<HRESULT>(0x8004032Au); // incompatible schema
inline constexpr HRESULT CFX_E_SERVICELOCATOR = static_cast<HRESULT>(0x8004032Fu);     // service-locator client failed
inline constexpr HRESULT CFX_E_ERRORINFO = static_cast<HRESULT>(0x80040330u);          // failed; error object or list returned
inline constexpr HRESULT CFX_E_EXPERTDISABLED = static_cast<HRESULT>(0x80040331u);     // expert disabled after it threw

// Successes with a remark.
inline constexpr HRESULT CFX_S_NOOBJECT = 0x00040303;           // a batch read skipped missing objects
inline constexpr HRESULT CFX_S_COMMITSKIPPED = 0x00040317;      // a commit is running; nothing done
inline constexpr HRESULT CFX_S_NOEXPERT = 0x00040319;           // no resource expert for some objects
inline constexpr HRESULT CFX_S_SOMEEXPERTSFAILED = 0x0004031B;  // some resource experts failed
inline constexpr HRESULT CFX_S_NEWCONFIGURATION = 0x0004031C;   // a new configuration file was created
inline constexpr HRESULT CFX_S_ALREADYREGISTERED = 0x0004031E;  // already registered with the same parameters
inline constexpr HRESULT CFX_S_RECONNECT = 0x00040324;          // shared proxy found disconnected and reconnected
