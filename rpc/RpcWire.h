#pragma once
// The message header and the reader that assembles one message from a byte
// stream.
//
// Header, little-endian words:
//   offset  long form (52 bytes)              short form (28 bytes)
//   0       request: operation; reply: status  reply status 0
//   4       16 zero bytes (marks the long form) interface UUID
//   20      call ID                            call ID
//   24      body length                        body length
//   28      header version 2                   -
//   32      interface UUID (or zero)           -
//   48      data representation 0x10           -
// Requests use the long form; a reply uses the short form when its status is 0,
// its data representation 0x10 and its interface UUID not nil. The body follows
// the header, nothing follows the body.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "rpc/RpcLimits.h"
#include "rpc/RpcStatus.h"

inline constexpr size_t kRpcShortHeader = 28;
inline constexpr size_t kRpcLongHeader = 52;
inline constexpr uint32_t kRpcHeaderVersion = 2;
inline constexpr uint32_t kRpcDataRepresentation = 0x10;

struct RpcHeader {
  uint32_t word0 = 0;  // operation or status
  GUID interfaceId{};
  uint32_t callId = 0;
  uint32_t bodyLength = 0;
  uint32_t version = kRpcHeaderVersion;
  uint32_t dataRepresentation = kRpcDataRepresentation;
  bool longForm = true;
};

// Writes the header in the form it calls for; its length (28 or 52).
size_t RpcEncodeHeader(const RpcHeader& header, bool request, uint8_t out[kRpcLongHeader]);

// The bytes that the bodies of a server's requests may hold at once, whatever
// the number of connections: kRpcBodyBudget, or the process's environment
// "CFX_TEST_RPC_BODY_BUDGET" (read once), or the test seam's value. A body
// whose room is at most kRpcBodyAllowance is not counted. Thread-safe.
class RpcBodyBudget {
 public:
  static RpcBodyBudget& Server();
  // False, taking nothing, when n more would pass the limit.
  bool take(uint64_t n);
  void give(uint64_t n);
  uint64_t used() const { return used_.load(); }
  // Test seam: 0 restores the process's setting.
  void setLimitForTest(uint64_t limit) { forTest_ = limit; }

 private:
  uint64_t limit() const;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> forTest_{0};
};

// Assembles one message. Feed it bytes; it takes no byte past the message's
// end. The body grows as bytes arrive (never ahead of them by more than 1 MiB),
// so a header asking for much holds little until the bytes come. With a
// budget, the body's room is charged to it until the reader ends or is reset
// (a body taken stays charged while its reader lives).
class RpcMessageReader {
 public:
  enum class State { kHeader, kBody, kDone, kFailed };
  explicit RpcMessageReader(uint32_t maxBody = kRpcMaxMessageLength, RpcBodyBudget* budget = nullptr)
      : maxBody_(maxBody), budget_(budget) {}
  ~RpcMessageReader();
  RpcMessageReader(const RpcMessageReader&) = delete;
  RpcMessageReader& operator=(const RpcMessageReader&) = delete;

  // Consumes up to the message's end; the count taken.
  size_t feed(const uint8_t* data, size_t size);
  State state() const { return state_; }
  bool started() const { return have_ > 0 || state_ != State::kHeader; }
  // kFailed: 1756 (header version above 2), 14 (no memory), kTooLong or kOverBudget.
  RPC_STATUS failure() const { return failure_; }
  static constexpr RPC_STATUS kTooLong = 0xFFFFFFFF;
  static constexpr RPC_STATUS kOverBudget = 0xFFFFFFFE;
  const RpcHeader& header() const { return header_; }
  // kDone: hands over the body (C allocator; null for length 0).
  uint8_t* takeBody();
  void reset();
  // While reading the body: room to receive straight into (at most `want`
  // bytes, never past the body), then how much arrived there. Null: no memory.
  uint8_t* bodyRoom(size_t want, size_t& room);
  void bodyFilled(size_t n);

 private:
  bool parseHeader();
  bool grow(size_t needed);
  void release();

  uint32_t maxBody_;
  RpcBodyBudget* budget_;
  uint64_t charged_ = 0;
  State state_ = State::kHeader;
  RPC_STATUS failure_ = 0;
  uint8_t raw_[kRpcLongHeader] = {};
  size_t have_ = 0;  // header bytes
  RpcHeader header_;
  uint8_t* body_ = nullptr;
  size_t capacity_ = 0;
  size_t filled_ = 0;
};
