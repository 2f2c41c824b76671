/*
 * Writes the input to a temporary file, has the real reader extract its token, and compares the
 * answer and token with those of a small in-memory model. The file's path is picked once per
 * process and its content is replaced by each case, so cases must not run concurrently in one
 * process.
 */
#include "tests/fuzz/utilities/DirectoryFileCase.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zk/qal/osdep/DirectoryFile.h"

namespace cfxfuzz {

namespace {

using zk::qal::osdep::DirectoryToken;

// Small enough that inputs reach it often.
constexpr std::size_t kLimit = 24;

// The file the case writes, made once per process in TMPDIR.
const std::string& CaseFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/dirfile.XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return pattern;
  }();
  return path;
}

bool Blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

DirectoryToken Model(const uint8_t* data, size_t size, std::string& token) {
  size_t i = 0;
  while (i < size && Blank(data[i])) ++i;
  size_t end = i;
  while (end < size && !Blank(data[end])) ++end;
  token.clear();
  if (end == i) return DirectoryToken::kNone;
  // Length is judged before the leading slash, so a relative token of 25 bytes counts as too long,
  // not as relative.
  if (end - i > kLimit) return DirectoryToken::kTooLong;
  if (data[i] != '/') return DirectoryToken::kRelative;
  token.assign(reinterpret_cast<const char*>(data) + i, end - i);
  return DirectoryToken::kFound;
}

}  // namespace

bool RunDirectoryFileCase(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(CaseFile().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  std::string expected;
  const DirectoryToken model = Model(data, size, expected);
  // A non-empty start value shows whether the reader clears the token when it finds none or
  // refuses it.
  std::string token = "stale";
  const DirectoryToken answer = zk::qal::osdep::ReadDirectoryToken(CaseFile().c_str(), kLimit, token);
  return answer == model && token == expected && token.size() <= kLimit;
}

}  // namespace cfxfuzz
