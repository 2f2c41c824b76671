#pragma once
// EOrbGuid: a 16-byte GUID value, kept and stored exactly as its bytes lie in memory
// (no byte swapping), so it is the same 16 bytes on every platform.
#include <cstdint>

#include "objectdb/schema/OrbTypes.h"

class EOrbGuid {
 public:
  static constexpr uint16_t kDataType = kOrbGuidDataType;
  static constexpr int32_t kSize = 16;

  uint8_t fBytes[kSize] = {};

  // Stream forms: the 16 bytes through the stream's chunk operations; the version
  // plays no part. Any stream with readChunk/writeChunk(bytes, length, tag) serves.
  template <typename Stream>
  void readObject(Stream* stream, int16_t /*version*/, uint32_t tag) {
    stream->readChunk(fBytes, kSize, tag);
  }
  template <typename Stream>
  void writeObject(Stream* stream, int16_t /*version*/, uint32_t tag) const {
    stream->writeChunk(fBytes, kSize, tag);
  }

  // The engine has no GUID text form: get writes the empty text, set changes nothing.
  void get(char* text) const { text[0] = '\0'; }
  void set(const char* /*text*/) {}
};
static_assert(sizeof(EOrbGuid) == EOrbGuid::kSize);
