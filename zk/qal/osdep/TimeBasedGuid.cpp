/*
 * Builds a time-based GUID from three inputs: a time stamp, a clock sequence and a six-byte node.
 * CreateTimeBasedGuid takes the node from the host's hardware addresses, or from a random one when
 * they give none, then asks the process-wide generator for the other two. The generator reads the
 * wall clock once and from then on adds tick-counter progress to it, so later wall-clock changes
 * do not move its stamps. The fields are finally packed into a byte buffer that the Guid
 * deserializes.
 */
#include "zk/qal/osdep/TimeBasedGuid.h"

#include <array>
#include <cstring>
#include <mutex>
#include <random>

#include "zk/qal/AbsTime.h"
#include "zk/qal/Guid.h"
#include "zk/qal/HexParse.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/HostInfo.h"
#include "zk/qal/osdep/Thread.h"

namespace zk::qal::osdep {

namespace {

// 1601-01-01 to 1904-01-01, in seconds.
constexpr int64_t kSeconds1601To1904 = 9561628800;
// Added to 100-ns time since 1601 to make the GUID's time stamp.
constexpr int64_t kGuidEpochOffset = 0x00146CBC68AC8000;
const wchar_t kNoHardware[] = L"00:00:00:00:00:00";

uint32_t RandomBits() {
  static std::mutex lock;
  // Shared by all callers, hence the lock: one random_device object may not be called from several
  // threads at once.
  static std::random_device device;
  std::lock_guard<std::mutex> hold(lock);
  return device();
}

// A node no adapter gave. Drawn once: every GUID of the process carries it, as
// it would an adapter's.
std::array<uint8_t, 6> RandomNode() {
  const uint32_t low = RandomBits();
  const uint32_t high = RandomBits();
  return {static_cast<uint8_t>((low & 0x7F) | 0x80), static_cast<uint8_t>(low >> 8),
          static_cast<uint8_t>(low >> 16),           static_cast<uint8_t>(low >> 24),
          static_cast<uint8_t>(high),                static_cast<uint8_t>(high >> 8)};
}

// The process-wide generator state; every field is guarded by lock_.
class Generator {
 public:
  Generator() {
    AbsTime start = CurrentAbsTime() + AbsTime::FromParts(kSeconds1601To1904, 0);
    // Scaling before the fraction is dropped keeps the part below a second: 2.5 s becomes
    // 25,000,000 units.
    start *= AbsTime(10000000);
    offset_ = start.wholeSeconds() - Ticks();
  }

  // A time stamp (100-ns units since 1601) and clock sequence no earlier
  // call of this process had.
  void next(int64_t& time, uint32_t& clockSequence) {
    std::lock_guard<std::mutex> hold(lock_);
    // Zero marks the first call. Starting one unit behind the present keeps that call from waiting
    // on its own reading.
    if (last_ == 0) {
      clockSequence_ = RandomBits() & 0x3FFF;
      last_ = offset_ + Ticks() - 1;
    }
    int64_t t = offset_ + Ticks();
    // Yields with the lock held, so other callers queue until the tick count changes.
    while (t == last_) {
      Thread::yield();
      t = offset_ + Ticks();
    }
    // A reading behind the last one is not waited out; the new sequence, wrapping from 0x3FFF to
    // 0, sets the pair apart.
    if (t < last_) clockSequence_ = (clockSequence_ + 1) & 0x3FFF;
    last_ = t;
    time = t;
    clockSequence = clockSequence_;
  }

 private:
  int64_t Ticks() const { return static_cast<int64_t>(ticks_.getTicks(TickCounter::HundredNanoseconds)); }

  std::mutex lock_;
  TickCounter ticks_;
  int64_t offset_ = 0;
  int64_t last_ = 0;
  uint32_t clockSequence_ = 0;
};

// Built on the first call, which is when the wall clock is read.
Generator& TheGenerator() {
  static Generator generator;
  return generator;
}

}  // namespace

void GuidNodeFromHardwareAddresses(const StringVector& hardware, uint8_t node[6]) {
  const String none(kNoHardware);
  for (const String& text : hardware) {
    if (text.compareNoCase(none) == 0) continue;
    const wchar_t* cursor = text.begin();
    const wchar_t* end = text.end();
    bool ok = true;
    uint8_t parsed[6];
    for (int i = 0; i < 6; ++i) {
      if (i != 0) ParseExpectChar(cursor, end, L':', ok);
      // Read in its own statement because the operands of | have no fixed order, and both calls
      // use the cursor. "1A" gives 1 << 4 | 10 = 0x1A.
      const uint32_t high = ParseHexDigit(cursor, end, ok);
      parsed[i] = static_cast<uint8_t>(high << 4 | ParseHexDigit(cursor, end, ok));
    }
    if (ok) {
      std::memcpy(node, parsed, sizeof parsed);
      return;
    }
    break;  // only the first candidate counts
  }
  static const std::array<uint8_t, 6> random = RandomNode();
  std::memcpy(node, random.data(), random.size());
}

void CreateTimeBasedGuid(Guid& guid) {
  uint8_t node[6];
  GuidNodeFromHardwareAddresses(GetLocalHostInfo(true)->getHardwareAddresses(), node);
  int64_t time = 0;
  uint32_t clockSequence = 0;
  TheGenerator().next(time, clockSequence);

  const uint64_t stamp = static_cast<uint64_t>(time + kGuidEpochOffset);
  const uint32_t data1 = static_cast<uint32_t>(stamp);
  const uint16_t data2 = static_cast<uint16_t>(stamp >> 32);
  // The top four bits hold the version, so the stamp must stay below 2^60. Stamp
  // 0x01EC123456789ABC gives data1 0x56789ABC, data2 0x1234 and data3 0x11EC.
  const uint16_t data3 = static_cast<uint16_t>((stamp >> 48) | 0x1000);
  uint8_t bytes[Guid::kSerializedSize];
  std::memcpy(bytes, &data1, 4);  // the stored layout: native byte order
  std::memcpy(bytes + 4, &data2, 2);
  std::memcpy(bytes + 6, &data3, 2);
  // The sequence has 14 bits, so bit 6 stays clear and the byte lies in 0x80 to 0xBF: 0x2A5C is
  // stored as 0xAA, 0x5C.
  bytes[8] = static_cast<uint8_t>(((clockSequence >> 8) & 0x7F) | 0x80);
  bytes[9] = static_cast<uint8_t>(clockSequence & 0xFF);
  std::memcpy(bytes + 10, node, sizeof node);
  const uint8_t* cursor = bytes;
  guid.deserialize(cursor, bytes + sizeof bytes);
}

}  // namespace zk::qal::osdep
