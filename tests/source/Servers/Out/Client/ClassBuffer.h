#pragma once
// Hand-written bytes of the service's class buffers and of their value lists:
// every item little-endian, as the service's stream writes it; class bodies
// loaded from them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"

namespace cfxtest {

class ClassBytes {
 public:
  ClassBytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  ClassBytes& I32(int32_t v) { return U32(uint32_t(v)); }
  ClassBytes& Byte(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // A GUID whose 16 bytes are all `fill`.
  ClassBytes& Guid(uint8_t fill) {
    bytes.insert(bytes.end(), 16, fill);
    return *this;
  }
  ClassBytes& Text(const std::u16string& text) {
    U32(uint32_t(text.size()));
    for (char16_t unit : text) bytes.push_back(uint8_t(unit)), bytes.push_back(uint8_t(unit >> 8));
    return *this;
  }
  // One entry of a value list: the ID, then an i32 value (type 1).
  ClassBytes& I32Entry(uint32_t id, int32_t v) { return U32(id).Byte(1).I32(v); }
  // One meta-attribute: ID, name, type, flags.
  ClassBytes& Meta(uint32_t id, const std::u16string& name, int32_t type, int32_t flags) {
    return U32(id).Text(name).I32(type).I32(flags);
  }
  // The head of a class buffer, up to the meta-attribute count.
  ClassBytes& Head(uint32_t version, uint8_t idFill, const std::u16string& name, uint8_t baseFill, int32_t number) {
    return U32(version).Guid(idFill).Text(name).Guid(baseFill).I32(number);
  }

  std::vector<uint8_t> bytes;
};

inline HRESULT LoadInto(CcfxClientClassBody& body, const std::vector<uint8_t>& bytes) {
  CcfxInputStream stream(uint32_t(bytes.size()), bytes.data());
  return body.Load(stream);
}

// True when every byte of the ID is `fill`.
inline bool IsFilled(const cfxID& id, uint8_t fill) {
  cfxID expected;
  std::memset(&expected, fill, sizeof expected);
  return std::memcmp(&id, &expected, sizeof id) == 0;
}

}  // namespace cfxtest
