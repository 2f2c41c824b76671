/*
 * Moves a plain record between its stored big-endian bytes and an object's memory by walking a
 * flat list of steps. add builds the list in stored order, decode consumes the bytes in that same
 * order, and encodeWords goes the other way when the steps are nothing but 32-bit words. The total
 * length and the all-words flag are kept current as steps are added.
 */
#include "objectdb/schema/OrbPlainLayout.h"

#include <cstddef>
#include <cstring>

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbByteOrder.h"

COrbPlainLayout::Form COrbPlainLayout::FormOf(const COrbFormat* format) {
  // No format: the current one, which carries versions and 4-byte marks.
  if (format == nullptr) return Form{true, false};
  return Form{format->getVersions(), format->getMarkSize() > 4};
}

void COrbPlainLayout::add(Kind kind, int32_t offset, uint32_t length) {
  // The step keeps its length in 16 bits while the total takes the full value, so a length must
  // stay below 65536 for decode to advance as far as getLength says.
  fSteps.push_back(Step{offset, uint16_t(length), kind});
  fLength += length;
  // Once cleared, the flag stays cleared. A negative offset clears it too, because the word loops
  // use offsets unchecked.
  fAllWords = fAllWords && kind == kBE32 && offset >= 0;
}

void COrbPlainLayout::decode(const unsigned char* bytes, void* object) const {
  auto* base = static_cast<unsigned char*>(object);
  // Fields need not be aligned for their type: every store is a copy.
  if (fAllWords) {
    for (const Step& step : fSteps) {
      const uint32_t value = OrbGetBE32(bytes);
      std::memcpy(base + step.offset, &value, sizeof value);
      bytes += 4;
    }
    return;
  }
  for (const Step& step : fSteps) {
    if (step.offset >= 0) {
      unsigned char* field = base + step.offset;
      switch (step.kind) {
        case kSkip:
          break;
        case kByte:
          *field = *bytes;
          break;
        case kBool:
          *field = *bytes != 0 ? 1 : 0;
          break;
        case kBE16: {
          const uint16_t value = OrbGetBE16(bytes);
          std::memcpy(field, &value, sizeof value);
          break;
        }
        case kBE32: {
          const uint32_t value = OrbGetBE32(bytes);
          std::memcpy(field, &value, sizeof value);
          break;
        }
        case kBE64: {
          const uint64_t value = OrbGetBE64(bytes);
          std::memcpy(field, &value, sizeof value);
          break;
        }
        case kBytes:
          std::memcpy(field, bytes, step.length);
          break;
        case kOne32: {
          const uint32_t one = 1;
          std::memcpy(field, &one, sizeof one);
          break;
        }
      }
    }
    // Skipped fields advance as well: a kBE16 step with offset -1 and length 2 stores nothing and
    // moves 2 bytes on.
    bytes += step.length;
  }
}

void COrbPlainLayout::encodeWords(const void* object, unsigned char* bytes) const {
  const auto* base = static_cast<const unsigned char*>(object);
  for (const Step& step : fSteps) {
    uint32_t value;
    std::memcpy(&value, base + step.offset, sizeof value);
    OrbPutBE32(bytes, value);
    bytes += 4;
  }
}

// Compares raw bytes, so floats 0.0 and -0.0 count as different; a kSkip step has width 0 and so
// matches.
bool COrbPlainLayout::sameFields(const void* a, const void* b) const {
  for (const Step& step : fSteps) {
    if (step.offset < 0) continue;
    std::size_t width = 0;
    switch (step.kind) {
      case kSkip: break;
      case kByte: case kBool: width = 1; break;
      case kBE16: width = 2; break;
      case kBE32: case kOne32: width = 4; break;
      case kBE64: width = 8; break;
      case kBytes: width = step.length; break;
    }
    if (std::memcmp(static_cast<const char*>(a) + step.offset, static_cast<const char*>(b) + step.offset, width) != 0)
      return false;
  }
  return true;
}
