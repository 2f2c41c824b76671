#pragma once
// The sign of a comparison's result, for tests that check only its direction.
#include <cstdint>

namespace qaltest {

inline int Sign(int32_t v) { return (v > 0) - (v < 0); }

}  // namespace qaltest
