#pragma once
// One change reader as the notifiers know it: its client's name and the
// number its channel got when it was added (never 0). A client may connect
// again under the name of an earlier connection; the number tells the two
// channels apart, so that news queued for the earlier one never reaches the
// later (which would hear changes made before it connected, with a gap where
// the name had no channel), and a cut-off or a removal meant for one never
// ends the other.
#include <compare>
#include <cstdint>
#include <string>

struct CfxReaderId {
  std::string name;
  uint64_t serial = 0;

  friend auto operator<=>(const CfxReaderId&, const CfxReaderId&) = default;
};
