/*
 * Converts message headers to and from bytes and assembles one message out of pieces of any size.
 * RpcMessageReader::feed collects the header in raw_, has parseHeader decode it, and then copies
 * the body into room that grow allocates and charges to an RpcBodyBudget. A caller can instead
 * receive the body in place, by calling bodyRoom and then bodyFilled. Once the state is kDone or
 * kFailed, feed takes nothing more until reset.
 */
#include "rpc/RpcWire.h"

#include "rpc/RpcBinding.h"
#include "rpc/RpcProcessObject.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Shifts fix the byte order whatever the host's own order is: 0x10 becomes 10 00 00 00.
void Put32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}
uint32_t Get32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}
void PutUuid(uint8_t* out, const GUID& id) {
  Put32(out, id.Data1);
  out[4] = static_cast<uint8_t>(id.Data2);
  out[5] = static_cast<uint8_t>(id.Data2 >> 8);
  out[6] = static_cast<uint8_t>(id.Data3);
  out[7] = static_cast<uint8_t>(id.Data3 >> 8);
  std::memcpy(out + 8, id.Data4, 8);
}
GUID GetUuid(const uint8_t* in) {
  GUID id{};
  id.Data1 = Get32(in);
  id.Data2 = static_cast<uint16_t>(in[4] | in[5] << 8);
  id.Data3 = static_cast<uint16_t>(in[6] | in[7] << 8);
  std::memcpy(id.Data4, in + 8, 8);
  return id;
}
bool IsNil(const GUID& id) {
  static constexpr GUID kNil{};
  return std::memcmp(&id, &kNil, sizeof id) == 0;
}

// The body is never allocated ahead of the bytes by more than this.
constexpr size_t kAheadOfBytes = 1u << 20;

}  // namespace

size_t RpcEncodeHeader(const RpcHeader& header, bool request, uint8_t out[kRpcLongHeader]) {
  const bool shortForm = !request && header.word0 == 0 && header.dataRepresentation == kRpcDataRepresentation &&
                         !IsNil(header.interfaceId);
  Put32(out, header.word0);
  if (shortForm) {
    PutUuid(out + 4, header.interfaceId);
  } else {
    // The reader recognises the long form by these zero bytes. That is why a reply with a nil
    // interface UUID can't use the short form, where its slot would look the same.
    std::memset(out + 4, 0, 16);
  }
  Put32(out + 20, header.callId);
  Put32(out + 24, header.bodyLength);
  if (shortForm) return kRpcShortHeader;
  Put32(out + 28, kRpcHeaderVersion);
  PutUuid(out + 32, header.interfaceId);
  Put32(out + 48, header.dataRepresentation);
  return kRpcLongHeader;
}

RpcBodyBudget& RpcBodyBudget::Server() {
  static constinit RpcProcessObject<RpcBodyBudget> budget;
  return budget.get();
}

uint64_t RpcBodyBudget::limit() const {
  static const uint64_t setting = RpcSettingFromEnvironment("CFX_TEST_RPC_BODY_BUDGET", kRpcBodyBudget);
  const uint64_t forTest = forTest_.load();
  return forTest != 0 ? forTest : setting;
}

bool RpcBodyBudget::take(uint64_t n) {
  const uint64_t most = limit();
  uint64_t now = used_.load();
  do {
    // Subtracting keeps the test from overflowing. With a limit of 100 and 70 in use, a request
    // for 40 fails because 70 > 60. A failed exchange reloads now, so the test runs again on the
    // fresh value.
    if (n > most || now > most - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n));
  return true;
}

void RpcBodyBudget::give(uint64_t n) { used_.fetch_sub(n); }

RpcMessageReader::~RpcMessageReader() {
  std::free(body_);
  release();
}

void RpcMessageReader::release() {
  if (budget_ != nullptr && charged_ != 0) budget_->give(charged_);
  // Zeroing the charge lets reset and the destructor both call this without giving the same bytes
  // back twice.
  charged_ = 0;
}

void RpcMessageReader::reset() {
  release();
  std::free(body_);
  body_ = nullptr;
  capacity_ = filled_ = have_ = 0;
  state_ = State::kHeader;
  failure_ = 0;
  header_ = {};
}

uint8_t* RpcMessageReader::takeBody() {
  uint8_t* body = body_;
  body_ = nullptr;
  capacity_ = 0;
  return body;
}

// Decodes raw_ once a full short or long header is there. header_ is set only on success. The
// short form doesn't carry a version or data representation, so those keep the defaults of
// RpcHeader.
bool RpcMessageReader::parseHeader() {
  RpcHeader h;
  h.word0 = Get32(raw_);
  const GUID slot = GetUuid(raw_ + 4);
  h.callId = Get32(raw_ + 20);
  h.bodyLength = Get32(raw_ + 24);
  h.longForm = IsNil(slot);
  if (h.longForm) {
    h.version = Get32(raw_ + 28);
    h.interfaceId = GetUuid(raw_ + 32);
    h.dataRepresentation = Get32(raw_ + 48);
    if (h.version > kRpcHeaderVersion) {
      failure_ = RPC_S_PROTOCOL_ERROR;
      return false;
    }
  } else {
    h.interfaceId = slot;
  }
  if (h.bodyLength > maxBody_) {
    failure_ = kTooLong;
    return false;
  }
  header_ = h;
  return true;
}

bool RpcMessageReader::grow(size_t needed) {
  if (needed <= capacity_) return true;
  const size_t length = header_.bodyLength;
  // Room starts at 1 MiB or the whole body if that is smaller, then doubles up to the body length.
  // A 3 MiB body fed in small pieces gets 1, 2 and then 3 MiB.
  size_t next = std::max(needed, std::min(length, std::max(capacity_ * 2, kAheadOfBytes)));
  next = std::min(next, length);
  // Past the allowance the whole room counts, not just the part above it; only the increase over
  // the earlier charge is taken.
  const uint64_t charge = next > kRpcBodyAllowance ? next : 0;
  if (budget_ != nullptr && charge > charged_) {
    if (!budget_->take(charge - charged_)) {
      failure_ = kOverBudget;
      return false;
    }
    charged_ = charge;
  }
  // The charge comes first. If realloc fails, the old block is still valid in body_ and the charge
  // is returned by release.
  auto* grown = static_cast<uint8_t*>(std::realloc(body_, next));
  if (grown == nullptr) {
    failure_ = RPC_S_OUT_OF_MEMORY;
    return false;
  }
  body_ = grown;
  capacity_ = next;
  return true;
}

size_t RpcMessageReader::feed(const uint8_t* data, size_t size) {
  size_t taken = 0;
  while (taken < size && (state_ == State::kHeader || state_ == State::kBody)) {
    if (state_ == State::kHeader) {
      // Aiming at 28 bytes first and at 52 only afterwards means have_ stops at exactly 28, where
      // the form is decided. No byte of a short message's body can slip into raw_.
      const size_t want = (have_ < kRpcShortHeader ? kRpcShortHeader : kRpcLongHeader) - have_;
      const size_t n = std::min(want, size - taken);
      std::memcpy(raw_ + have_, data + taken, n);
      have_ += n;
      taken += n;
      if (have_ == kRpcShortHeader) {
        static constexpr uint8_t kZero[16] = {};
        if (std::memcmp(raw_ + 4, kZero, 16) == 0) continue;  // long form: 24 more bytes
      } else if (have_ < kRpcLongHeader) {
        continue;
      }
      if (!parseHeader()) {
        state_ = State::kFailed;
        break;
      }
      // An empty body is complete at once, without a call to grow, so body_ stays null.
      state_ = header_.bodyLength == 0 ? State::kDone : State::kBody;
    } else {
      const size_t n = std::min<size_t>(header_.bodyLength - filled_, size - taken);
      if (!grow(filled_ + n)) {
        state_ = State::kFailed;
        break;
      }
      std::memcpy(body_ + filled_, data + taken, n);
      filled_ += n;
      taken += n;
      if (filled_ == header_.bodyLength) state_ = State::kDone;
    }
  }
  return taken;
}

// Valid only in kBody. filled_ doesn't move here, so the bytes count only after bodyFilled, whose
// n must not exceed room: kDone is reached only when filled_ equals the body length exactly.
uint8_t* RpcMessageReader::bodyRoom(size_t want, size_t& room) {
  room = std::min<size_t>(want, header_.bodyLength - filled_);
  if (!grow(filled_ + room)) {
    state_ = State::kFailed;
    return nullptr;
  }
  return body_ + filled_;
}

void RpcMessageReader::bodyFilled(size_t n) {
  filled_ += n;
  if (filled_ == header_.bodyLength) state_ = State::kDone;
}
