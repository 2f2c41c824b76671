/*
 * Splits the fuzz input into lines, parses each one, and holds the parser to two checks. Every row
 * that parses is written back as table text and must parse to an equal row. The lines then go to
 * an owner search for the first parsed row's tuple, whose verdict must match one computed here
 * from the collected rows. Input without a parsable row passes.
 */
#include "tests/fuzz/server/TcpRowCase.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "source/Servers/Out/Server/cfxSocketTable.h"

namespace cfxfuzz {

namespace {

// An end in the IPv6 table's form: four words as this machine reads them.
std::string Written(const CfxTcpEnd& end) {
  std::string text;
  char word[16];
  for (int i = 0; i < 4; ++i) {
    uint32_t value = 0;
    // The word is copied as a native integer, so on a little-endian machine the bytes 7F 00 00 01
    // print as 0100007F.
    std::memcpy(&value, end.address.data() + 4 * i, 4);
    std::snprintf(word, sizeof word, "%08X", value);
    text += word;
  }
  std::snprintf(word, sizeof word, ":%04X", end.port);
  return text + word;
}

std::string Written(const CfxTcpRow& row) {
  char tail[64];
  std::snprintf(tail, sizeof tail, " %02X 00000000:00000000 00:00000000 00000000 %u 0 1\n", row.state, row.uid);
  return "   0: " + Written(row.local) + " " + Written(row.remote) + tail;
}

bool SameRow(const CfxTcpRow& a, const CfxTcpRow& b) {
  return a.local == b.local && a.remote == b.remote && a.state == b.state && a.uid == b.uid;
}

}  // namespace

bool RunTcpRowCase(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so a read past it is seen.
  std::vector<char> bytes(data, data + size);
  std::vector<std::string_view> lines;
  size_t begin = 0;
  // The loop runs one step past the last byte so that the final line ends without a newline; i ==
  // size is tested first, which keeps bytes[i] in range.
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || bytes[i] == '\n') {
      lines.emplace_back(bytes.data() + begin, i - begin);
      begin = i + 1;
    }
  }
  std::vector<CfxTcpRow> rows;
  for (const std::string_view line : lines) {
    CfxTcpRow row;
    if (!CfxParseTcpRow(line, row)) continue;
    CfxTcpRow again;
    if (!CfxParseTcpRow(Written(row), again) || !SameRow(row, again)) return false;
    rows.push_back(row);
  }
  if (rows.empty()) return true;
  const CfxTcpRow& first = rows.front();
  CfxTcpOwnerSearch search(first.local, first.remote);
  for (const std::string_view line : lines) search.Feed(line);
  bool found = false, refused = false;
  uint32_t user = 0;
  for (const CfxTcpRow& row : rows) {
    if (row.local != first.local || row.remote != first.remote) continue;
    // One row in another state, or a second user, spoils the answer for good: users 5 then 7 set
    // refused, and no later row clears it.
    if (row.state != kCfxTcpEstablished || (found && row.uid != user)) refused = true;
    found = true;
    user = row.uid;
  }
  uid_t named = 0;
  const bool known = search.Owner(named);
  if (known != (found && !refused)) return false;
  return !known || named == static_cast<uid_t>(user);
}

}  // namespace cfxfuzz
