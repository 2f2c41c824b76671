// A local change reader, as a client on this machine reads: maps the shared
// file read-only, waits for data-available, copies the chunk, resets
// data-available and sets client-ready, until the announced total is in.
//
//   cfxtest_notify_reader FILE CLIENT MESSAGES OUT [MODE]
//   cfxtest_notify_reader tcp PORT CLIENT MESSAGES OUT [MODE]
//
// The second form is a remote reader: connects to 127.0.0.1:PORT, sends the
// hello (u32 count, the name in UTF-16LE, u16 0) and reads u32 length-prefixed
// messages; MODE "silent" sends the hello and then reads nothing.
//
// Writes every chunk header's four bytes, as found, to OUT.hdr and each whole
// message to OUT.dat; exits 0 after MESSAGES change lists (a message that is a
// list of nested lists only, as the service merges several, counts as the
// lists it nests). MODE "stall" stops after
// the first chunk without setting client-ready (and writes OUT.stalled);
// "kill" ends itself with SIGKILL there; "slow" takes half a second over the
// first chunk of each message (as a client busy allocating for it). Exit codes: 2 set-up, 3 no data in
// 60 s, 4 a header the server must never write, 5 write failure, 6 its events
// failed once made (the service withdraws them when it cuts the reader off).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zk/qal/osdep/NamedEvent.h"

namespace {

using zk::qal::osdep::NamedEvent;

constexpr uint32_t kRegion = 0x100000;
constexpr uint32_t kChunk = 0xFFFFC;
constexpr uint32_t kPatience = 60000;

zk::qal::String Wide(const std::string& text) {
  const std::wstring wide(text.begin(), text.end());
  return zk::qal::String(wide.c_str());
}

// OUT "-" keeps nothing (benchmarks).
bool Append(const std::string& path, const void* data, size_t size) {
  if (path.compare(0, 2, "-.") == 0) return true;
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

bool ReadAll(int socket, unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(socket, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The change lists a message carries: the lists a list with no records of its
// own nests, else one. The stream form: u32 version, u32 cookie, string group,
// u32 kind, 16-byte ID, string name, four record blocks, the composites.
long Changes(const std::vector<unsigned char>& message) {
  size_t at = 8;
  const auto u32 = [&](size_t where) -> uint32_t {
    if (where + 4 > message.size()) return 0xFFFFFFFFu;
    return uint32_t{message[where]} | uint32_t{message[where + 1]} << 8 | uint32_t{message[where + 2]} << 16 |
           uint32_t{message[where + 3]} << 24;
  };
  at += 4 + 2 * size_t{u32(at)};
  at += 4 + 16;
  at += 4 + 2 * size_t{u32(at)};
  for (int block = 0; block < 4; ++block, at += 4)
    if (u32(at) != 0) return 1;
  const uint32_t nested = u32(at);
  return nested == 0 || nested == 0xFFFFFFFFu ? 1 : nested;
}

int ReadRemote(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string client = argv[3];
  const long messages = std::strtol(argv[4], nullptr, 10);
  const std::string out = argv[5];
  const std::string mode = argc > 6 ? argv[6] : "read";
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(std::strtol(argv[2], nullptr, 10)));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return 2;
  const timeval patience{kPatience / 1000, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::vector<unsigned char> hello(4 + (client.size() + 1) * 2, 0);
  const uint32_t count = static_cast<uint32_t>(client.size());
  for (int i = 0; i < 4; ++i) hello[i] = static_cast<unsigned char>(count >> (8 * i));
  for (size_t i = 0; i < client.size(); ++i) hello[4 + 2 * i] = static_cast<unsigned char>(client[i]);
  if (::send(socket, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return 2;
  if (mode == "silent") {
    ::pause();
    return 0;
  }
  for (long n = 0; n < messages;) {
    unsigned char header[4];
    if (!ReadAll(socket, header, sizeof header)) return 3;
    if (!Append(out + ".hdr", header, sizeof header)) return 5;
    const uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                            uint32_t{header[3]} << 24;
    std::vector<unsigned char> message(length);
    if (!ReadAll(socket, message.data(), length)) return 3;
    if (!Append(out + ".dat", message.data(), message.size())) return 5;
    n += Changes(message);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "tcp") == 0) return ReadRemote(argc, argv);
  if (argc < 5) return 2;
  const std::string client = argv[2];
  const long messages = std::strtol(argv[3], nullptr, 10);
  const std::string out = argv[4];
  const std::string mode = argc > 5 ? argv[5] : "read";

  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  void* view = ::mmap(nullptr, kRegion, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return 2;
  const auto* region = static_cast<const unsigned char*>(view);

  std::unique_ptr<NamedEvent> dataAvailable, clientReady;
  try {
    dataAvailable = std::make_unique<NamedEvent>(Wide(client + ":3.0:DataAvailable"), true, false);
    clientReady = std::make_unique<NamedEvent>(Wide(client + ":3.0:ClientReady"), true, true);
  } catch (...) {
    return 2;
  }
  try {
    std::vector<unsigned char> message;
    for (long n = 0; n < messages; n += Changes(message)) {
      uint32_t total = 0;
      uint32_t got = 0;
      do {
        if (!dataAvailable->wait(kPatience)) return 3;
        uint32_t header = 0;
        std::memcpy(&header, region, sizeof header);
        if (!Append(out + ".hdr", region, sizeof header)) return 5;
        uint32_t size = header;
        if (got == 0) {
          total = header;
          message.resize(total);
          size = total < kChunk ? total : kChunk;
        } else if (header > kChunk || header > total - got) {
          return 4;
        }
        std::memcpy(message.data() + got, region + sizeof header, size);
        if (mode == "slow" && got == 0) ::usleep(500000);
        got += size;
        if (mode == "kill") ::raise(SIGKILL);
        if (mode == "stall") {
          Append(out + ".stalled", "", 0);
          ::pause();
        }
        dataAvailable->reset();
        clientReady->set();
      } while (got < total);
      if (!Append(out + ".dat", message.data(), message.size())) return 5;
    }
  } catch (...) {
    return 6;
  }
  return 0;
}
