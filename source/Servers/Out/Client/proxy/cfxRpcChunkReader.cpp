/*
 * Assembles one message in a reusable buffer out of chunks read from a region that another process
 * writes. First takes the total and makes room, Next adds the continuations, and both end in Copy,
 * which moves got_ towards total_. The caller goes on with Next while the step is kMore. A refusal
 * zeroes both counters, so only a new First can follow it.
 */
#include "source/Servers/Out/Client/proxy/cfxRpcChunkReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Read once: the writer is another process and the word may change under us.
uint32_t LengthWord(const unsigned char* region) noexcept {
  uint32_t word = 0;
  std::memcpy(&word, region, sizeof word);
  return word;
}

}  // namespace

CcfxRpcChunkReader::Step CcfxRpcChunkReader::Refuse(const char* why) noexcept {
  refusal_ = why;
  Abandon();
  return Step::kRefused;
}

CcfxRpcChunkReader::Step CcfxRpcChunkReader::Copy(const unsigned char* region, uint32_t length) noexcept {
  std::memcpy(buffer_.get() + got_, region + sizeof(uint32_t), length);
  got_ += length;
  return got_ == total_ ? Step::kComplete : Step::kMore;
}

CcfxRpcChunkReader::Step CcfxRpcChunkReader::First(const unsigned char* region, bool growthFails) {
  Abandon();
  const uint32_t total = LengthWord(region);
  if (total == 0) return Refuse("a message of length 0");
  if (total > longest_) return Refuse("a total above the longest message");
  if (total > capacity_) {
    // The old block goes before the new one is requested, and capacity_ drops with it, so a failed
    // growth cannot leave a capacity without a buffer.
    buffer_.reset();
    capacity_ = 0;
    if (growthFails) return Step::kOutOfMemory;
    buffer_.reset(new (std::nothrow) unsigned char[total]);
    if (buffer_ == nullptr) return Step::kOutOfMemory;
    capacity_ = total;
  }
  total_ = total;
  return Copy(region, std::min(total, window_));
}

CcfxRpcChunkReader::Step CcfxRpcChunkReader::Next(const unsigned char* region) {
  if (total_ == 0) return Refuse("a continuation with no message under way");
  const uint32_t length = LengthWord(region);
  // got_ never passes total_, so the subtraction cannot wrap. With a window of 100 and a total of
  // 250, First copies 100, then Next accepts at most 100, and at most 50 after a full one. Once
  // the message is complete nothing remains, and a further chunk is refused.
  if (length == 0 || length > std::min(window_, total_ - got_))
    return Refuse("a continuation longer than the chunk window or than what remains of the message, or empty");
  return Copy(region, length);
}
