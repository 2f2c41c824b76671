#pragma once
// Where a remote queue finds the service's change port: the host and the port
// of the storage name the proxy was opened with ("host:endpoint,port[,...]").
//
// The port text: what follows the name's first ':'. With one ',' in it, the
// text after that ','; with more, the text between the first and the last ','.
// With none, the setting "RemoteEventPort3" of the client's remote settings
// ("57616" unless set; empty when the settings cannot be read). A name without
// ':' has no port text.
#include <cstdint>
#include <string>

// The host: the name up to its last ':' (all of it without one).
std::wstring cfxEventHost(const std::wstring& url);
std::wstring cfxEventPortText(const std::wstring& url);

// A port is 1 to 65535 written in decimal digits only; anything else (empty,
// a sign, blanks, 0, a number that does not fit 16 bits) is refused, never cut.
bool cfxParseEventPort(const std::wstring& text, uint16_t& port);
