/*
 * Reads the semaphore key out of a named-event set file and looks up the set it belongs to.
 */
#include "tests/common/SetFiles.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace cfxtest {

key_t RecordedKey(const std::string& setFile) {
  std::ifstream in(setFile, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  uint32_t magic = 0;
  int32_t key = 0;
  // An unreadable file yields no bytes and also stops here, before the key at 1298 to 1301 is
  // copied.
  if (bytes.size() != kSetFileSize) return IPC_PRIVATE;
  std::memcpy(&magic, bytes.data(), 4);
  std::memcpy(&key, bytes.data() + 1298, 4);
  return magic == 0x15E35E32u && bytes[5] == 1 ? static_cast<key_t>(key) : IPC_PRIVATE;
}

int RecordedSet(const std::string& setFile) {
  const key_t key = RecordedKey(setFile);
  // semget would create a new set for IPC_PRIVATE; for another key, flags of 0 only find an
  // existing one.
  return key == IPC_PRIVATE ? -1 : ::semget(key, 0, 0);
}

}  // namespace cfxtest
