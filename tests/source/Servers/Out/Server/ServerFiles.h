#pragma once
// Files of the service's tests: the user ("nobody") given the files that
// another user owns, and whole files read back.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace svrtest {

inline constexpr uid_t kNobody = 65534;

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::string();
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace svrtest
