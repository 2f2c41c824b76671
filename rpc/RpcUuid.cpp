/*
 * Makes version 1 UUIDs from the clock, a clock sequence and a random node. UuidCreate holds the
 * lock of the one Generator for the whole call, has it draw an identity if this process has none
 * yet, and then packs the next time stamp and that identity into the fields.
 */
#include "rpc/RpcUuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// 100-ns intervals from 1582-10-15 to 1970-01-01.
constexpr uint64_t kGregorianOffset = 122192928000000000ull;

uint64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u +
         kGregorianOffset;
}

// The device is only the fallback: it carries on at the offset getrandom reached, so bytes already
// drawn are kept. False leaves the buffer partly filled.
bool RandomBytes(uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::getrandom(bytes + done, count - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == count) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < count) {
    const ssize_t n = ::read(fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return done == count;
}

// The process-wide generator; every field is guarded by lock.
struct Generator {
  std::mutex lock;
  pid_t owner = 0;  // the process that drew node and clock sequence
  uint64_t last = 0;
  uint16_t clockSequence = 0;
  uint8_t node[6] = {};

  bool drawIdentity() {
    uint8_t bytes[8];
    if (!RandomBytes(bytes, sizeof bytes)) return false;
    std::memcpy(node, bytes, sizeof node);
    node[0] |= 0x01;  // multicast bit: a random node, never a hardware address
    clockSequence = static_cast<uint16_t>((bytes[6] << 8 | bytes[7]) & 0x3FFF);
    owner = ::getpid();
    // A forked child inherits its parent's stamp, which means nothing beside the new node and
    // sequence.
    last = 0;
    return true;
  }

  uint64_t nextTime() {
    uint64_t t = Now();
    while (t == last) {
      const timespec pause{0, 1};
      ::nanosleep(&pause, nullptr);
      t = Now();
    }
    // Only an equal stamp waits. An earlier one is accepted under the next sequence, which wraps
    // from 0x3FFF to 0.
    if (t < last) clockSequence = static_cast<uint16_t>((clockSequence + 1) & 0x3FFF);
    last = t;
    return t;
  }
};

Generator& TheGenerator() {
  static Generator generator;
  return generator;
}

}  // namespace

extern "C" RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  Generator& g = TheGenerator();
  std::lock_guard<std::mutex> hold(g.lock);
  // An owner of 0 matches no process, so the first call draws too.
  if (g.owner != ::getpid() && !g.drawIdentity()) return RPC_S_UUID_NO_ADDRESS;
  const uint64_t t = g.nextTime();
  uuid->Data1 = static_cast<uint32_t>(t);
  uuid->Data2 = static_cast<uint16_t>(t >> 32);
  uuid->Data3 = static_cast<uint16_t>((t >> 48 & 0x0FFF) | 0x1000);
  // The sequence has 14 bits, so its high byte is at most 0x3F and this byte stays within 0x80 to
  // 0xBF.
  uuid->Data4[0] = static_cast<uint8_t>(0x80 | g.clockSequence >> 8);
  uuid->Data4[1] = static_cast<uint8_t>(g.clockSequence);
  std::memcpy(uuid->Data4 + 2, g.node, sizeof g.node);
  return RPC_S_OK;
}
