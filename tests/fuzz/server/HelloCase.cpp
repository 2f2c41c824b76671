/*
 * Checks CfxReadHello against Model, a second reading of the same format, on growing prefixes of
 * the input. State and name must agree for every prefix tried, so the answers given while bytes
 * are still arriving are tested as well as the last one.
 */
#include "tests/fuzz/server/HelloCase.h"

#include <string>
#include <vector>

#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"

namespace cfxfuzz {

namespace {

// Four count bytes, up to 38 units and the closing zero unit: 4 + 78 = 82 bytes.
constexpr size_t kLongest = 4 + 39 * 2;

// The format read plainly, for the whole input.
CfxHello Model(const uint8_t* data, size_t size, std::string& name) {
  if (size < 4) return CfxHello::kMore;
  const uint32_t count = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  if (count < 1 || count > 38) return CfxHello::kRefused;
  // A count of 3 makes 4 + 4 * 2 = 12 bytes. A bad count is refused as soon as it is read, but a
  // bad unit only once all 12 are there.
  const size_t whole = 4 + (count + 1) * 2;
  if (size < whole) return CfxHello::kMore;
  if (size > whole) return CfxHello::kRefused;
  std::string text;
  // The bound stops before the closing zero unit, which is checked after the loop.
  for (size_t at = 4; at + 2 < whole; at += 2) {
    const unsigned unit = data[at] | data[at + 1] << 8;
    if (unit < 0x20 || unit > 0x7E) return CfxHello::kRefused;
    text.push_back(static_cast<char>(unit));
  }
  if (data[whole - 2] != 0 || data[whole - 1] != 0) return CfxHello::kRefused;
  // The name is set only on success, so the caller's stays empty for every other answer.
  name = text;
  return CfxHello::kDone;
}

}  // namespace

bool RunHelloCase(const uint8_t* data, size_t size) {
  // Each prefix in a block of its own, so that a read past it is seen.
  const size_t last = size < kLongest + 2 ? size : kLongest + 2;
  // Going two bytes past the longest hello is enough to try trailing bytes after a hello of any
  // valid count.
  for (size_t prefix = 0; prefix <= last; ++prefix) {
    const std::vector<uint8_t> bytes(data, data + prefix);
    size_t needed = 0;
    std::string name;
    const CfxHello state = CfxReadHello(bytes.data(), bytes.size(), needed, name);
    if (needed > kLongest) return false;
    if (state == CfxHello::kMore && prefix >= needed) return false;
    if (state == CfxHello::kDone && (prefix != needed || name.empty() || name.size() > 38)) return false;
    std::string expectedName;
    if (state != Model(bytes.data(), bytes.size(), expectedName) || name != expectedName) return false;
  }
  return true;
}

}  // namespace cfxfuzz
