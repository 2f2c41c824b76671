#pragma once
// The remote change stream as the service speaks it (its side:
// source/Servers/Out/Server/NOTIFY.md).
//
//   client to service, once:  u32 N, N UTF-16LE units of the client's name, u16 0
//   service to client, per change buffer:  u32 L, then L bytes
//
// Every word is little-endian. The service never sends L = 0 and never sends
// L above kCfxMaxMessageLength, the one maximum of every channel.
//
// CfxChangeFrameReader assembles messages one receive at a time. Kept true:
// - A length of 0 or above the maximum is refused before anything is
//   allocated. The stream cannot be followed past it (the next length would
//   be read from anywhere), so the reader stays refused.
// - A message leaves the reader only whole.
// - Room() never reaches past the length word or the message being read, so a
//   receive into it never takes a byte of the next frame.
// - A body's memory follows the bytes that came, never a length alone: it
//   starts at kCfxFirstBodyBlock (or the length, when shorter) and doubles,
//   up to the length, each time it is full.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/Servers/Out/Interface/cfxNotifyChannel.h"

// The most bytes one receive of a message body takes.
inline constexpr size_t kCfxChangePiece = 1024;
// The first block a message body gets.
inline constexpr uint32_t kCfxFirstBodyBlock = 64 * 1024;

// The hello for `name`; a character outside the basic plane takes a surrogate
// pair, and N counts UTF-16 units, as the service reads them.
std::vector<unsigned char> CfxEncodeHello(const std::wstring& name);

class CfxChangeFrameReader {
 public:
  enum class Step {
    kMore,      // feed more bytes
    kMessage,   // a whole message waits in TakeMessage()
    kRefused,   // a length of 0 or above the maximum: the stream is over
  };
  struct Message {
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> bytes;
    uint64_t arrival = 0;  // when it came whole, by cfxRpcNextArrival
  };

  explicit CfxChangeFrameReader(uint32_t maxLength = kCfxMaxMessageLength) noexcept : maxLength_(maxLength) {}

  // Where the next received bytes go and how many may go there: the rest of
  // the length word, or at most kCfxChangePiece bytes of the body (the body
  // grown first when full). Null (and 0) once the stream is over, also when
  // the body could not grow (NoMemory()).
  unsigned char* Room(size_t& size) noexcept;
  bool NoMemory() const noexcept { return noMemory_; }
  // The bytes held for the body being read.
  uint32_t Capacity() const noexcept { return capacity_; }
  // `count` bytes (at most what Room() offered) arrived there.
  Step Took(size_t count) noexcept;
  // After kMessage: the message; the reader goes on with the next length.
  Message TakeMessage() noexcept;

  // The length word being read or last read (for traces), and how much of its
  // body has arrived.
  uint32_t Length() const noexcept { return length_; }
  uint32_t Filled() const noexcept { return filled_; }
  // True while part of a frame has arrived; of its length word only.
  bool InFrame() const noexcept { return have_ > 0; }
  bool InLengthWord() const noexcept { return have_ > 0 && have_ < sizeof word_; }

 private:
  enum class State { kLength, kBody, kDone, kOver };

  bool Grow() noexcept;

  uint32_t maxLength_;
  State state_ = State::kLength;
  unsigned char word_[4] = {};
  size_t have_ = 0;  // bytes of the length word
  uint32_t length_ = 0;
  uint32_t filled_ = 0;
  uint32_t capacity_ = 0;
  bool noMemory_ = false;
  std::unique_ptr<unsigned char[]> body_;
};
