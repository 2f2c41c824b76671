#pragma once
// MD5 message digest (RFC 1321), used for the digest side files of ini stores.
// Not for security: it only tells a damaged or foreign file from the one last
// written.
#include <cstddef>
#include <cstdint>

namespace zk::qal {

inline constexpr uint32_t kMd5Size = 16;

// Incremental form: update() any number of times, then finish() once.
class Md5 {
 public:
  Md5() noexcept;
  void update(const void* data, size_t size) noexcept;
  // Writes the 16-byte digest; the object must not be updated afterwards.
  void finish(uint8_t digest[kMd5Size]) noexcept;

 private:
  void block(const uint8_t* data) noexcept;

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes fed so far
  uint8_t pending_[64];  // the start of an incomplete block
};

// The digest of one whole buffer.
void ComputeMd5(const void* data, size_t size, uint8_t digest[kMd5Size]) noexcept;

}  // namespace zk::qal
