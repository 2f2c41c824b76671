#pragma once
// The synchronisation-object interface of the in-house component library and
// its critical section. Static CzkCS objects serve as process-wide critical
// sections.
#include <cstdint>

#include "zk/qal/osdep/RecursiveMutex.h"

namespace Brimble {

class CzkSyncObject {
 public:
  virtual ~CzkSyncObject() = default;
  // Stores the low byte of value; nothing here reads it.
  virtual void SetFlag(int32_t value) { flag_ = static_cast<uint8_t>(value); }
  virtual int32_t Lock() = 0;
  virtual void Unlock() = 0;

 private:
  uint8_t flag_ = 0;
};

// A recursive critical section.
class CzkCS : public CzkSyncObject {
 public:
  // Returns 1.
  int32_t Lock() override;
  void Unlock() override;

 private:
  zk::qal::osdep::RecursiveMutex mutex_;
};

}  // namespace Brimble
