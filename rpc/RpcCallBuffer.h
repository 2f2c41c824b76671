#pragma once
// The body of one outgoing request or reply, with room for its header in front,
// described as segments in sending order so that a large array goes out from
// its caller's memory (a gather write) instead of being copied.
//
// Keeps true: the segments' lengths add up to the allocated length; the header
// room lies right before the body, which is 8-byte aligned; a buffer belongs to
// one call and one thread while in use. Slack bytes (the room a gathered array
// leaves for alignment, and any sized but unwritten tail) are sent as zeros.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rpc/Rpc.h"

struct RpcBinding;

class RpcCallBuffer {
 public:
  struct Segment {
    const uint8_t* data;
    size_t length;
  };
  // Arrays longer than this go out as their own segment.
  static constexpr uint32_t kGatherAbove = 4000;

  RpcCallBuffer();
  ~RpcCallBuffer();
  RpcCallBuffer(const RpcCallBuffer&) = delete;
  RpcCallBuffer& operator=(const RpcCallBuffer&) = delete;

  void reset();
  // The body of n bytes (n includes the gather bytes, which need no room);
  // null when there is no memory. n = 0 returns the current body.
  uint8_t* allocateBody(uint32_t n);
  void addGatherBytes(uint32_t length) {
    gatherBytes_ += length;
    ++gatheredArrays_;
  }
  uint32_t gatherBytes() const { return gatherBytes_; }
  uint32_t allocatedLength() const { return allocatedLength_; }
  uint8_t* body() const { return body_; }

  void registerArray(const void* array) { arrays_.push_back(array); }
  bool isRegistered(const void* array) const;
  // Ends the body's current segment at `position`, sends `array` next, and
  // returns where the body continues (the array's length mod 8 further on, so
  // later alignment matches the inline form). The skipped bytes are zeroed.
  uint8_t* splitForArray(uint8_t* position, const void* array, uint32_t length);
  // Zeros the body from `position` to the end of the last segment: bytes the
  // sizing pass counted and the marshal pass did not write.
  void zeroTail(const uint8_t* position);

  // Sends the header (placed right before the body) and `bodyLength` bytes of
  // segments: the last segment is cut or stretched by bodyLength minus the
  // allocated length. Returns the bytes handed to the socket, or -1 when the
  // first piece failed with nothing sent; `complete` tells whether all went.
  long send(RpcBinding& binding, const uint8_t* header, size_t headerLength, uint32_t bodyLength,
            bool& complete);

  const std::vector<Segment>& segments() const { return segments_; }

 private:
  uint32_t allocatedLength_ = 0;
  uint32_t gatherBytes_ = 0;
  // Each gathered array moves the body's rest up to 7 bytes on, and the last
  // segment reaches that far past what was written: room for it in the block.
  uint32_t gatheredArrays_ = 0;
  uint8_t* block_ = nullptr;
  size_t blockSize_ = 0;
  uint8_t* body_ = nullptr;
  std::vector<Segment> segments_;
  std::vector<iovec> pieces_;  // the header and segments as one send takes them
  std::vector<const void*> arrays_;
};

// Call buffers are pooled per process: a call costs one body allocation.
RpcCallBuffer* RpcTakeCallBuffer();  // null without memory
void RpcReturnCallBuffer(RpcCallBuffer* buffer);

// The blocks the unmarshal pass of one server call allocates; released with the
// stub's free routine after the reply went out.
class tRpcServerAllocatedData {
 public:
  explicit tRpcServerAllocatedData(RpcFreeRoutine free) : free_(free) {}
  virtual ~tRpcServerAllocatedData();
  tRpcServerAllocatedData(const tRpcServerAllocatedData&) = delete;
  tRpcServerAllocatedData& operator=(const tRpcServerAllocatedData&) = delete;
  // Keeps the block; on failure releases it and raises 14.
  void add(void* block);
  bool contains(const void* block) const;

 private:
  RpcFreeRoutine free_;
  std::vector<void*> blocks_;
};

// The server record of one request (RPC_MESSAGE::ReservedForRuntime): the
// request body, which in-place arguments point into, and the reply's buffer.
struct RpcServerRequest {
  uint32_t bodyLength;
  uint8_t* body;
  RpcCallBuffer* reply;
};
