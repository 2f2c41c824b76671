// A local change reader, as a client on this machine reads: maps the shared
// file read-only, waits for data-available, copies the chunk, resets
// data-available and sets client-ready, until the announced total is in.
//
//   cfxtest_notify_reader FILE CLIENT MESSAGES OUT [MODE]
//
// Writes every chunk header's four bytes, as found, to OUT.hdr and each whole
// message to OUT.dat; exits 0 after MESSAGES messages. MODE "stall" stops after
// the first chunk without setting client-ready (and writes OUT.stalled);
// "kill" ends itself with SIGKILL there. Exit codes: 2 set-up, 3 no data in
// 60 s, 4 a header the server must never write, 5 write failure.
#include <fcntl.h>
#include <sys/mman.h>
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

bool Append(const std::string& path, const void* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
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

  try {
    NamedEvent dataAvailable(Wide(client + ":3.0:DataAvailable"), true, false);
    NamedEvent clientReady(Wide(client + ":3.0:ClientReady"), true, true);
    std::vector<unsigned char> message;
    for (long n = 0; n < messages; ++n) {
      uint32_t total = 0;
      uint32_t got = 0;
      do {
        if (!dataAvailable.wait(kPatience)) return 3;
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
        got += size;
        if (mode == "kill") ::raise(SIGKILL);
        if (mode == "stall") {
          Append(out + ".stalled", "", 0);
          ::pause();
        }
        dataAvailable.reset();
        clientReady.set();
      } while (got < total);
      if (!Append(out + ".dat", message.data(), message.size())) return 5;
    }
  } catch (...) {
    return 2;
  }
  return 0;
}
