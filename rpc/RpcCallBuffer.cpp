// Call buffers, their pool, gather segments and sending; server-allocated data.
#include "rpc/RpcCallBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "rpc/RpcBinding.h"
#include "rpc/RpcProcessObject.h"

namespace {

// Header room before the body, and room after it.
constexpr size_t kFront = 56;
// Together with kFront this makes 59 bytes: the 52 before alignment plus the 7 that alignment can
// add at most, so the body fits whatever address malloc returns.
constexpr size_t kBack = 3;

struct Pool {
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (RpcCallBuffer* buffer : free) delete buffer;
  }
  std::mutex lock;
  std::vector<RpcCallBuffer*> free;
};
constinit RpcProcessObject<Pool> g_pool;
Pool& ThePool() { return g_pool.get(); }

}  // namespace

RpcCallBuffer::RpcCallBuffer() {
  // Five entries hold a body split by two gathered arrays (body, array, body, array, body) without
  // growing.
  segments_.reserve(5);
  pieces_.reserve(5);
}

RpcCallBuffer::~RpcCallBuffer() { std::free(block_); }

// Clearing keeps the vectors' capacity for the next call, while the block is freed, so a pointer
// from body() is dead afterwards.
void RpcCallBuffer::reset() {
  allocatedLength_ = gatherBytes_ = gatheredArrays_ = 0;
  segments_.clear();
  arrays_.clear();
  std::free(block_);
  block_ = body_ = nullptr;
  blockSize_ = 0;
}

uint8_t* RpcCallBuffer::allocateBody(uint32_t n) {
  if (n == 0) return body_;
  std::free(block_);
  segments_.clear();
  // Gathered bytes stay in the caller's memory. With n = 5017 and one array of 5001 bytes, 16
  // bytes are inline and the block takes 16 + 56 + 3 + 8 = 83. The gather bytes must therefore be
  // added before this call.
  const size_t inline_ = n >= gatherBytes_ ? n - gatherBytes_ : 0;
  blockSize_ = inline_ + kFront + kBack + size_t{8} * gatheredArrays_;
  block_ = static_cast<uint8_t*>(std::malloc(blockSize_));
  if (block_ == nullptr) {
    blockSize_ = 0;
    body_ = nullptr;
    return nullptr;
  }
  allocatedLength_ = n;
  // 52 bytes in, advanced to an 8-byte boundary.
  body_ = block_ + 52 + ((8 - (reinterpret_cast<uintptr_t>(block_ + 52) & 7)) & 7);
  if (gatherBytes_ != 0) std::memset(body_, 0, static_cast<size_t>(block_ + blockSize_ - body_));
  // The length still counts the gathered bytes, so it can reach past the block until splitForArray
  // carves the arrays out.
  segments_.push_back({body_, n});
  return body_;
}

bool RpcCallBuffer::isRegistered(const void* array) const {
  return std::find(arrays_.begin(), arrays_.end(), array) != arrays_.end();
}

uint8_t* RpcCallBuffer::splitForArray(uint8_t* position, const void* array, uint32_t length) {
  Segment& last = segments_.back();
  // Taken before the cut, and `last` is not used after the first push_back, which may move the
  // segments.
  const uint8_t* oldEnd = last.data + last.length;
  last.length = static_cast<size_t>(position - last.data);
  segments_.push_back({static_cast<const uint8_t*>(array), length});
  uint8_t* next = position + (length & 7);
  std::memset(position, 0, length & 7);
  // The lengths still add up: 5017 bytes split at offset 8 for an array of 5001 give 8, 5001 and
  // 8, the last starting at offset 9 (5001 mod 8 is 1).
  segments_.push_back({next, static_cast<size_t>(oldEnd - position) - length});
  return next;
}

void RpcCallBuffer::zeroTail(const uint8_t* position) {
  if (segments_.empty() || block_ == nullptr) return;
  const Segment& last = segments_.back();
  // An unsplit segment may claim more than the block holds, hence the smaller end.
  const uint8_t* end = std::min<const uint8_t*>(last.data + last.length, block_ + blockSize_);
  if (position >= last.data && position < end) std::memset(const_cast<uint8_t*>(position), 0, end - position);
}

long RpcCallBuffer::send(RpcBinding& binding, const uint8_t* header, size_t headerLength, uint32_t bodyLength,
                         bool& complete) {
  complete = false;
  if (binding.fd < 0) return -1;
  size_t sent = 0;
  if (bodyLength == 0 || segments_.empty()) {
    iovec piece{const_cast<uint8_t*>(header), headerLength};
    const long n = RpcSocketSendAll(binding, &piece, 1, sent);
    complete = n >= 0;
    return n < 0 && sent == 0 ? -1 : static_cast<long>(sent);
  }
  // The last segment takes up or gives back what the estimate missed, but never
  // reaches past the block.
  Segment& last = segments_.back();
  // With 100 bytes allocated and 96 to send, the change is -4 and a last segment of 40 becomes 36.
  const long change = static_cast<long>(bodyLength) - static_cast<long>(allocatedLength_);
  const long grown = static_cast<long>(last.length) + change;
  const bool inBlock = last.data >= block_ && last.data < block_ + blockSize_;
  if (grown < 0 || (inBlock && last.data + grown > block_ + blockSize_)) {
    errno = EINVAL;
    return -1;
  }
  last.length = static_cast<size_t>(grown);
  // A second send of the same body, as after a reconnect, then finds a change of 0 and does not
  // cut again.
  allocatedLength_ = bodyLength;
  if (last.length == 0 && segments_.size() > 1) segments_.pop_back();
  uint8_t* front = body_ - headerLength;
  std::memcpy(front, header, headerLength);
  try {
    // Rebuilt for each send because RpcSocketSendAll uses the pieces up; the segments stay intact
    // for a retry.
    pieces_.clear();
    for (size_t i = 0; i < segments_.size(); ++i) {
      const uint8_t* data = i == 0 ? front : segments_[i].data;
      const size_t length = i == 0 ? headerLength + segments_[0].length : segments_[i].length;
      pieces_.push_back({const_cast<uint8_t*>(data), length});
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  const long n = RpcSocketSendAll(binding, pieces_.data(), pieces_.size(), sent);
  if (n < 0) return sent == 0 ? -1 : static_cast<long>(sent);
  complete = true;
  return n;
}

RpcCallBuffer* RpcTakeCallBuffer() {
  Pool& pool = ThePool();
  {
    std::lock_guard hold(pool.lock);
    if (!pool.free.empty()) {
      RpcCallBuffer* buffer = pool.free.back();
      pool.free.pop_back();
      buffer->reset();
      return buffer;
    }
  }
  return new (std::nothrow) RpcCallBuffer;
}

void RpcReturnCallBuffer(RpcCallBuffer* buffer) {
  if (buffer == nullptr) return;
  // Done before taking the lock, so the block is freed outside it and pooled buffers hold no body.
  buffer->reset();
  Pool& pool = ThePool();
  std::lock_guard hold(pool.lock);
  pool.free.push_back(buffer);
}

tRpcServerAllocatedData::~tRpcServerAllocatedData() {
  for (void* block : blocks_) free_(block);
}

void tRpcServerAllocatedData::add(void* block) {
  try {
    blocks_.push_back(block);
  } catch (const std::bad_alloc&) {
    // The block is released here, so the caller must not free it after the exception.
    free_(block);
    RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  }
}

bool tRpcServerAllocatedData::contains(const void* block) const {
  // Matches only the exact address that was added, not a pointer into a block.
  return std::find(blocks_.begin(), blocks_.end(), block) != blocks_.end();
}
