// IPAddress text forms: formatting and parsing.
#include <charconv>
#include <cstring>

#include "zk/qal/Exception.h"
#include "zk/qal/IntegerText.h"
#include "zk/qal/Tokenizer.h"
#include "zk/qal/osdep/IPAddress.h"
#include "zk/qal/osdep/NetworkInterface.h"

namespace zk::qal::osdep {
namespace {

// Reads a whole part made only of digits of `base`. Signs, white space and
// prefixes are refused before the conversion sees them, so "-1" (255 as a
// byte) or "0x1" never pass as address parts.
template <class T>
bool ReadNumber(const char* text, uint32_t length, uint32_t base, T& value) {
  if (length == 0) return false;
  for (uint32_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool digit = (c >= '0' && c <= '9') ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return false;
  }
  // Text the conversion refuses becomes a plain false here, so the parsers can reject a part
  // without handling an exception themselves.
  try {
    value = StringToInteger<T>(ANSIString(text, length), base);
  } catch (const exception::UnableToConvert&) {
    return false;
  }
  return true;
}

// Eight characters hold any 32-bit value in base 16. to_chars writes neither a terminator nor
// leading zeros, so the length comes from result.ptr: 0x0db8 is appended as "db8".
void AppendHex(ANSIString& out, uint32_t value) {
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, static_cast<uint32_t>(result.ptr - digits));
}

void AppendDecimal(ANSIString& out, uint32_t value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<uint32_t>(result.ptr - digits));
}

void LowerAscii(ANSIString& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The start and length of the longest run of at least two zero groups, the
// leftmost of equal runs; length 0 when there is none.
void LongestZeroRun(const uint16_t (&groups)[8], int& start, int& length) {
  start = 0;
  length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a strictly longer run replaces the one found, so the first of equal runs stays:
    // 1:0:0:2:0:0:3:4 gives start 1 and length 2. A lone zero group is not a run and is printed as
    // "0".
    if (j - i >= 2 && j - i > length) {
      start = i;
      length = j - i;
    }
    i = j;
  }
}

ANSIString FormatIPv6(const uint8_t* bytes, uint32_t scope, uint32_t flags) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int runStart = 0;
  int runLength = 0;
  LongestZeroRun(groups, runStart, runLength);
  ANSIString out;
  for (int i = 0; i < 8; ++i) {
    if (runLength > 0 && i == runStart) {
      out += "::";
      // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so i becomes 6 here and the
      // loop's own step makes it 7, the first group after the run.
      i += runLength - 1;
      continue;
    }
    // The "::" already ends in a colon, so the group right after the run adds none.
    if (i > 0 && !(runLength > 0 && i == runStart + runLength)) out += ':';
    AppendHex(out, groups[i]);
  }
  if (scope != 0) {
    out += '%';
    ANSIString name;
    // The number is also the fallback when no name is found for the index.
    if ((flags & IPAddress::kNumericScope) == 0 && InterfaceIndexToName(scope, name)) {
      out += name;
    } else {
      AppendDecimal(out, scope);
    }
  }
  LowerAscii(out);
  return out;
}

}  // namespace

// The empty address gives empty text, which tryParse reads back as the empty address.
String IPAddress::toString(uint32_t flags) const {
  ANSIString out;
  if (family_ == kIPv4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      AppendDecimal(out, address_[i]);
    }
  } else if (family_ == kIPv6) {
    out = FormatIPv6(address_, scope_, flags);
  }
  return String(out);
}

bool IPAddress::parseIPv4(const char* text, uint32_t length, uint8_t out[4]) {
  Vector<TokenRange> parts;
  uint32_t empty = 0;
  Tokenize(ANSIString(text, length), ".", false, parts, empty);
  if (parts.size() != 4) return false;
  for (uint32_t i = 0; i < 4; ++i) {
    // An earlier part may already be stored when a later one fails, so callers use `out` only
    // after true.
    if (!ReadNumber(text + parts[i].start, parts[i].length, 10, out[i])) return false;
  }
  return true;
}

bool IPAddress::parseIPv6(const char* text, uint32_t length, IPAddress& address) {
  uint32_t scope = 0;
  const char* percent = static_cast<const char*>(memrchr(text, '%', length));
  if (percent != nullptr) {
    const auto at = static_cast<uint32_t>(percent - text);
    const ANSIString name(percent + 1, length - at - 1);
    if (name.empty()) return false;
    // A name is tried before a number, so an interface whose name is all digits wins over the
    // index of that value. In "fe80::1%eth0" the address part then shrinks to its first 7
    // characters.
    if (!InterfaceNameToIndex(name.c_str(), scope) &&
        !ReadNumber(name.c_str(), name.size(), 10, scope)) {
      return false;
    }
    length = at;
  }

  Vector<TokenRange> tokens;
  uint32_t innerEmpty = 0;
  Tokenize(ANSIString(text, length), ":", true, tokens, innerEmpty);
  if (tokens.size() < 3 || tokens.size() > 8 || innerEmpty > 1) return false;
  // A colon at either end belongs to a "::", and a dotted part comes last.
  const uint32_t last = tokens.size() - 1;
  if ((tokens[0].length == 0 && tokens[1].length != 0) ||
      (tokens[last].length == 0 && tokens[last - 1].length != 0)) {
    return false;
  }
  // More than 4 characters marks a token as dotted IPv4, which may only stand last. A last token
  // such as "12345" takes that path too and fails there for want of four parts.
  for (uint32_t i = 0; i < last; ++i) {
    if (tokens[i].length > 4) return false;
  }

  int32_t gap = 16;  // bytes the "::" stands for
  for (const TokenRange& token : tokens) gap -= token.length > 4 ? 4 : token.length > 0 ? 2 : 0;

  uint8_t bytes[16] = {};
  int32_t fill = 16;  // filled from the end
  for (uint32_t i = tokens.size(); i-- > 0;) {
    const TokenRange& token = tokens[i];
    const char* start = text + token.start;
    if (token.length > 4) {
      if (fill < 4 || !parseIPv4(start, token.length, bytes + fill - 4)) return false;
      fill -= 4;
    } else if (token.length > 0) {
      uint16_t group = 0;
      if (fill < 2 || !ReadNumber(start, token.length, 16, group)) return false;
      // Filling runs backwards, so the low byte goes first to leave the group in network byte
      // order.
      bytes[--fill] = static_cast<uint8_t>(group & 0xff);
      bytes[--fill] = static_cast<uint8_t>(group >> 8);
    } else if (i != 0 && i + 1 != tokens.size()) {
      // Only an inner empty token takes the gap. A "::" at an end also yields an empty first or
      // last token, and counting that one would subtract the gap twice.
      if (gap < 0 || fill < gap) return false;
      fill -= gap;  // the bytes are already 0
    }
  }
  // Without a "::" too few groups leave bytes unfilled: "1:2:3" stops at 10 and is refused.
  if (fill != 0) return false;
  address = fromBytes(bytes, 16, kIPv6);
  // The scope is set last because the assignment above replaces the whole object.
  address.scope_ = scope;
  return true;
}

bool IPAddress::tryParse(const char* text, IPAddress& address) {
  address.clear();
  if (text == nullptr || *text == '\0') return true;
  const auto length = static_cast<uint32_t>(std::strlen(text));
  try {
    if (std::memchr(text, ':', length) != nullptr && parseIPv6(text, length, address)) return true;
    uint8_t bytes[4];
    if (std::memchr(text, '.', length) != nullptr && parseIPv4(text, length, bytes)) {
      address = fromBytes(bytes, 4, kIPv4);
      return true;
    }
  } catch (const exception::Exception&) {
    // Treated as text that is no address.
  }
  address.clear();
  return false;
}

bool IPAddress::tryParse(const String& text, IPAddress& address) {
  // The temporary string lives until the call returns, which keeps the pointer valid throughout.
  return tryParse(ANSIString(text).c_str(), address);
}

IPAddress IPAddress::parse(const char* text) {
  IPAddress address;
  // Null or empty text does not throw: tryParse accepts both as the empty address.
  if (!tryParse(text, address)) ZK_QAL_THROW(exception::InvalidArgument);
  return address;
}

}  // namespace zk::qal::osdep
