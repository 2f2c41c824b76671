/*
 * Encodes the client's greeting and cuts the incoming byte stream into whole messages. A receive
 * loop alternates Room and Took: the four length bytes first, then the body in pieces, until Took
 * reports a message and TakeMessage hands it over and rearms the reader. Until then Room offers
 * nothing, so a finished message must be taken before reading goes on.
 */
#include "source/Servers/Out/Client/proxy/cfxChangeStream.h"

#include <cstring>
#include <new>

#include "source/Common/cfxTestPoint.h"

namespace {

void Put16(std::vector<unsigned char>& out, uint32_t unit) {
  out.push_back(static_cast<unsigned char>(unit));
  out.push_back(static_cast<unsigned char>(unit >> 8));
}

}  // namespace

std::vector<unsigned char> CfxEncodeHello(const std::wstring& name) {
  std::vector<unsigned char> out(4, 0);
  uint32_t units = 0;
  for (const wchar_t c : name) {
    const auto code = static_cast<uint32_t>(c);
    if (code > 0xFFFF) {
      // For 0x1F600 the remainder is 0xF600: its upper bits give 0xD83D, its low ten bits 0xDE00.
      Put16(out, 0xD800 + ((code - 0x10000) >> 10));
      Put16(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
      units += 2;
    } else {
      Put16(out, code);
      ++units;
    }
  }
  Put16(out, 0);
  // Fills the four bytes reserved at the start, now that the units are counted; the terminator is
  // not among them.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(units >> (8 * i));
  return out;
}

unsigned char* CfxChangeFrameReader::Room(size_t& size) noexcept {
  switch (state_) {
    case State::kLength:
      size = sizeof word_ - have_;
      return word_ + have_;
    case State::kBody: {
      // Both counts are 0 for a new body, so its first block is allocated here too.
      if (filled_ == capacity_ && !Grow()) {
        state_ = State::kOver;
        noMemory_ = true;
        break;
      }
      const uint32_t left = capacity_ - filled_;
      size = left < kCfxChangePiece ? left : kCfxChangePiece;
      return body_.get() + filled_;
    }
    case State::kDone:
    case State::kOver:
      break;
  }
  size = 0;
  return nullptr;
}

CfxChangeFrameReader::Step CfxChangeFrameReader::Took(size_t count) noexcept {
  if (state_ == State::kLength) {
    have_ += count;
    if (have_ < sizeof word_) return Step::kMore;
    length_ = uint32_t{word_[0]} | uint32_t{word_[1]} << 8 | uint32_t{word_[2]} << 16 | uint32_t{word_[3]} << 24;
    filled_ = 0;
    if (length_ == 0 || length_ > maxLength_) {
      state_ = State::kOver;
      return Step::kRefused;
    }
    body_.reset();
    capacity_ = 0;
    state_ = State::kBody;
    return Step::kMore;
  }
  // Bytes reported once a message is complete change nothing; the answer repeats until
  // TakeMessage.
  if (state_ != State::kBody) return state_ == State::kDone ? Step::kMessage : Step::kRefused;
  filled_ += static_cast<uint32_t>(count);
  if (filled_ < length_) return Step::kMore;
  state_ = State::kDone;
  return Step::kMessage;
}

bool CfxChangeFrameReader::Grow() noexcept {
  uint32_t next = kCfxFirstBodyBlock;
  // Comparing with half the length keeps the doubling from overflowing: a body of 150000 bytes
  // gets blocks of 65536, 131072, then 150000.
  if (capacity_ != 0) next = capacity_ > length_ / 2 ? length_ : capacity_ * 2;
  if (next > length_) next = length_;
  if (CFX_TEST_POINT_NT()) return false;
  std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[next]);
  if (grown == nullptr) return false;
  if (filled_ != 0) std::memcpy(grown.get(), body_.get(), filled_);
  body_ = std::move(grown);
  capacity_ = next;
  return true;
}

CfxChangeFrameReader::Message CfxChangeFrameReader::TakeMessage() noexcept {
  Message message;
  if (state_ != State::kDone) return message;
  message.length = length_;
  message.bytes = std::move(body_);
  capacity_ = 0;
  state_ = State::kLength;
  have_ = 0;
  filled_ = 0;
  return message;
}
