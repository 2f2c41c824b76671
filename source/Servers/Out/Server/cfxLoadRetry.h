#pragma once
// When the service's load of its configuration is tried again. A failure that
// can pass is tried again on the load thread after a pause that doubles from
// kFirstPause up to kLongestPause, until the pauses have taken kMostPausing in
// all; a failure that needs a person, and one that outlasts the pauses, is final.
//
// Needs a person: a damaged file (CFX_E_DATABASE), a file the installed data
// dictionaries do not fit (CFX_E_INCOMPATIBLESCHEMA), a full disk
// (CFX_E_DISKFULL), memory (E_OUTOFMEMORY: the process is in lockdown from
// then on), a configuration path that is not absolute (E_INVALIDARG). Any other
// can pass: the store held by another process (CFX_E_READONLYFILE), an opener
// elsewhere or descriptors or semaphore sets used up (CFX_E_SERVERBUSY), a lock
// of the shared directory held past its bound (E_FAIL), as loaded machines show.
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
