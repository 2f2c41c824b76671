#pragma once
// What the service's change-notification writers and the client's readers
// must agree on, in one place: the longest message, the local region's layout
// and the names of its events.
#include <chrono>
#include <cstdint>
#include <string>

#include "rpc/RpcLimits.h"

// The longest message a peer is sent or accepts, on the RPC and the notification
// channels alike (readers refuse a longer one).
inline constexpr uint32_t kCfxMaxMessageLength = kRpcMaxMessageLength;

// The local region every reader maps, and the most data one chunk carries after
// its 4-byte length word (host byte order).
inline constexpr uint32_t kCfxNotifyRegionSize = 0x100000;
inline constexpr uint32_t kCfxNotifyChunkData = 0xFFFFC;

// A local reader that waits twice this long for a message's next chunk knows
// the service is gone or has cut it off (the service cuts a reader off well
// before: its lag bound is about a second).
inline constexpr std::chrono::milliseconds kCfxNotifyReaderDeadline{5000};

// The notification protocol's version as the local event names carry it.
inline constexpr char kCfxNotifyVersion[] = "3.0";

// The local region's file: "/tmp/" + (storage name + ":" when one is given) +
// "CFX:EventSharedMemory" + the settings' event-name suffix. Empty when the
// names are not plain ASCII or would leave "/tmp" ('/' or "..").
inline std::string cfxNotifySharedMemoryPath(const wchar_t* storageName, const wchar_t* suffix) {
  std::string base;
  const auto append = [&base](const wchar_t* text) {
    for (; text != nullptr && *text != L'\0'; ++text) {
      if (*text <= 0 || *text >= 0x7F) return false;
      base += static_cast<char>(*text);
    }
    return true;
  };
  if (!append(storageName)) return std::string();
  if (!base.empty()) base += ':';
  base += "CFX:EventSharedMemory";
  if (!append(suffix)) return std::string();
  if (base.find('/') != std::string::npos || base.find("..") != std::string::npos) return std::string();
  return "/tmp/" + base;
}

// "CLIENT:3.0:DataAvailable" or "CLIENT:3.0:ClientReady".
inline std::string cfxNotifyEventName(const std::string& client, const char* what) {
  return client + ":" + kCfxNotifyVersion + ":" + what;
}
