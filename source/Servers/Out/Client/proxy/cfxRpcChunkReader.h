#pragma once
// CcfxRpcChunkReader: assembles one change message from the chunks the service
// leaves, one at a time, in the local region: a u32 length word (host byte
// order) and up to kCfxNotifyChunkData bytes. The first word is the total D,
// each continuation's its own length.
//
// Kept true, whatever the region holds:
// - nothing is allocated for a total of 0 or above kCfxMaxMessageLength;
// - a copy never reads past the chunk window nor writes past D;
// - a message is complete only with exactly D bytes; a refused one is dropped
//   whole (the buffer is kept for the next message);
// - the buffer grows only for a longer message.
#include <cstdint>
#include <memory>
#include <utility>

#include "source/Servers/Out/Interface/cfxNotifyChannel.h"

class CcfxRpcChunkReader {
 public:
  enum class Step { kMore, kComplete, kRefused, kOutOfMemory };

  // The chunk window and the longest message; tests narrow both.
  explicit CcfxRpcChunkReader(uint32_t window = kCfxNotifyChunkData, uint32_t longest = kCfxMaxMessageLength)
      : window_(window), longest_(longest) {}

  // `region` holds the length word and the window. The first chunk starts a new message.
  // kOutOfMemory leaves no buffer. `growthFails` makes the growth act as if
  // the allocation failed.
  Step First(const unsigned char* region, bool growthFails = false);
  // A continuation of the message under way; kRefused when none is.
  Step Next(const unsigned char* region);
  // Gives up the message under way (its writer went away).
  void Abandon() noexcept { total_ = got_ = 0; }

  // The complete message; valid until the next First or Take.
  const unsigned char* Data() const noexcept { return buffer_.get(); }
  // The complete message's buffer, for the taker to keep; the next message
  // gets a buffer of its own.
  std::unique_ptr<unsigned char[]> Take() noexcept {
    capacity_ = 0;
    return std::move(buffer_);
  }
  uint32_t Size() const noexcept { return total_; }
  uint32_t Capacity() const noexcept { return capacity_; }
  // Why the last message was refused.
  const char* Refusal() const noexcept { return refusal_; }

 private:
  Step Refuse(const char* why) noexcept;
  Step Copy(const unsigned char* region, uint32_t length) noexcept;

  const uint32_t window_;
  const uint32_t longest_;
  std::unique_ptr<unsigned char[]> buffer_;
  uint32_t capacity_ = 0;
  uint32_t total_ = 0;  // 0 when no message is under way
  uint32_t got_ = 0;
  const char* refusal_ = "";
};
