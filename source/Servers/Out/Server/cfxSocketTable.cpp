#include "source/Servers/Out/Server/cfxSocketTable.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next whitespace-separated field; empty at the end.
std::string_view NextField(std::string_view& rest) {
  size_t begin = 0;
  while (begin < rest.size() && IsSpace(rest[begin])) ++begin;
  size_t end = begin;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  const std::string_view field = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return field;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly `digits` hex digits.
bool Hex(std::string_view text, size_t digits, uint32_t& value) {
  if (text.size() != digits) return false;
  value = 0;
  for (const char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

bool Decimal32(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t wide = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    wide = wide * 10 + static_cast<uint64_t>(c - '0');
  }
  if (wide > UINT32_MAX) return false;
  value = static_cast<uint32_t>(wide);
  return true;
}

// "ADDRESS:PORT". Each address word is the kernel's network-order word printed
// as a number of this machine, so its bytes in memory are the address's.
bool End(std::string_view text, CfxTcpEnd& end) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, colon);
  uint32_t port = 0;
  if (!Hex(text.substr(colon + 1), 4, port)) return false;
  end = CfxTcpEnd{};
  end.port = static_cast<uint16_t>(port);
  const size_t words = address.size() / 8;
  if (address.size() % 8 != 0 || (words != 1 && words != 4)) return false;
  // An IPv4 address takes the last word of the v4-mapped form.
  const size_t first = 4 - words;
  if (words == 1) end.address[10] = end.address[11] = 0xFF;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    if (!Hex(address.substr(8 * i, 8), 8, word)) return false;
    std::memcpy(end.address.data() + 4 * (first + i), &word, 4);
  }
  return true;
}

}  // namespace

CfxTcpEnd CfxTcpEndOf(const sockaddr_in& address) {
  CfxTcpEnd end;
  end.address[10] = end.address[11] = 0xFF;
  std::memcpy(end.address.data() + 12, &address.sin_addr.s_addr, 4);
  end.port = ntohs(address.sin_port);
  return end;
}

bool CfxParseTcpRow(std::string_view line, CfxTcpRow& row) {
  std::string_view rest = line;
  const std::string_view slot = NextField(rest);
  uint32_t ignored = 0;
  if (slot.size() < 2 || slot.back() != ':' || !Decimal32(slot.substr(0, slot.size() - 1), ignored)) return false;
  CfxTcpRow parsed;
  uint32_t state = 0;
  if (!End(NextField(rest), parsed.local) || !End(NextField(rest), parsed.remote)) return false;
  if (!Hex(NextField(rest), 2, state)) return false;
  parsed.state = static_cast<uint8_t>(state);
  // Queues, timer and retransmits: present, their values unused.
  for (int i = 0; i < 3; ++i)
    if (NextField(rest).empty()) return false;
  if (!Decimal32(NextField(rest), parsed.uid)) return false;
  row = parsed;
  return true;
}

void CfxTcpOwnerSearch::Feed(std::string_view line) {
  CfxTcpRow row;
  if (!CfxParseTcpRow(line, row) || row.local != client_ || row.remote != server_) return;
  if (row.state != kCfxTcpEstablished) {
    conflict_ = true;
    return;
  }
  if (found_ && row.uid != uid_) conflict_ = true;
  found_ = true;
  uid_ = row.uid;
}

bool CfxTcpOwnerSearch::Owner(uid_t& uid) const {
  if (!found_ || conflict_) return false;
  uid = static_cast<uid_t>(uid_);
  return true;
}

bool CfxSocketTableOwner(const sockaddr_in& peer, const sockaddr_in& self, uid_t& uid) {
  CfxTcpOwnerSearch search(CfxTcpEndOf(peer), CfxTcpEndOf(self));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* file = std::fopen(table, "re");
    if (file == nullptr) continue;  // no IPv6 on this machine: its table is absent
    // Rows are about 150 bytes; a line that does not fit is skipped whole.
    char line[512];
    bool whole = true;  // the next read starts a line
    while (std::fgets(line, sizeof line, file) != nullptr) {
      const bool ends = std::strchr(line, '\n') != nullptr;
      if (whole && ends) search.Feed(line);
      whole = ends;
    }
    std::fclose(file);
  }
  return search.Owner(uid);
}
