#pragma once
// When the service's load of its configuration is tried again. A failure that
// can pass is tried again on the load thread after a pause that doubles from
// kFirstPause up to kLongestPause, until the pauses have taken kMostPausing in
// all; any other failure, and one that outlasts the pauses, is final.
//
// Failures that can pass: CFX_E_READONLYFILE (another process has the store's
// file open for writing, or is opening it) and CFX_E_SERVERBUSY (an opener
// elsewhere kept the open's mutex past its bound, or the system's descriptors
// or semaphore sets are used up for a moment). Every other failure (a damaged
// file, a full disk, a schema that does not fit, memory) needs a person.
#include <chrono>
#include <optional>

#include "support/HResult.h"

class CfxLoadRetry {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{250};
  static constexpr std::chrono::milliseconds kLongestPause{4000};
  static constexpr std::chrono::milliseconds kMostPausing{60000};

  static bool CanPass(HRESULT failure) noexcept;
  // The pause before the next try after `failure`; none when it is final.
  std::optional<std::chrono::milliseconds> After(HRESULT failure) noexcept;

 private:
  std::chrono::milliseconds next_ = kFirstPause;
  std::chrono::milliseconds paused_{0};
};
