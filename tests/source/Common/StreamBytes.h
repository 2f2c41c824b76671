#pragma once
// Byte buffers of the object-buffer tests written as hexadecimal text, blanks
// allowed between digits ("01000000 6100").
#include <cstdint>
#include <string>
#include <vector>

#include "source/Common/CcfxOutputStream.h"

namespace cfxtest {

inline std::vector<unsigned char> Bytes(const std::string& hex) {
  std::vector<unsigned char> bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

inline std::string Hex(const std::vector<unsigned char>& bytes) { return Hex(bytes.data(), bytes.size()); }
inline std::string Hex(const CcfxOutputStream& stream) { return Hex(stream.Data(), stream.Size()); }
// The canonical form of a hex literal: blanks removed.
inline std::string Hex(const std::string& literal) { return Hex(Bytes(literal)); }

}  // namespace cfxtest
