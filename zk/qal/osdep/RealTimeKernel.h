#pragma once
// The real-time switch: true when "/sys/kernel/realtime" starts with '1'. Read
// once per process; the answer never changes afterwards.
namespace zk::qal::osdep {

bool IsRealTimeKernel() noexcept;

}  // namespace zk::qal::osdep
