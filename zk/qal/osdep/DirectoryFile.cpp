/*
 * Pulls one path token out of a small text file and sorts the outcome into the DirectoryToken
 * answers. Failures to open are classified first, then the kind of file, then the token's length
 * and form.
 */
#include "zk/qal/osdep/DirectoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zk::qal::osdep {

namespace {

// The C locale's white space, as "%s" knows it, without depending on the
// signedness of char.
bool IsBlank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

DirectoryToken ReadDirectoryToken(const char* path, std::size_t maxBytes, std::string& token) {
  token.clear();
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) return DirectoryToken::kNoDescriptors;
    return errno == ELOOP ? DirectoryToken::kNotAFile : DirectoryToken::kNone;
  }
  struct stat status {};
  // Checked on the open descriptor rather than the path, so the file examined is the one that is
  // read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return DirectoryToken::kNotAFile;
  }
  std::FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) {
    ::close(fd);
    return DirectoryToken::kNone;
  }
  int c;
  while ((c = std::fgetc(file)) != EOF && IsBlank(c)) {
  }
  DirectoryToken answer = DirectoryToken::kNone;
  while (c != EOF && !IsBlank(c)) {
    // Tested before the append: with maxBytes 4, "/abc" still fits and a fifth byte refuses the
    // token.
    if (token.size() == maxBytes) {
      token.clear();
      answer = DirectoryToken::kTooLong;
      break;
    }
    token.push_back(static_cast<char>(c));
    answer = DirectoryToken::kFound;
    c = std::fgetc(file);
  }
  // Also closes fd, which the stream has owned since fdopen succeeded.
  std::fclose(file);
  if (answer == DirectoryToken::kFound && token[0] != '/') {
    token.clear();
    answer = DirectoryToken::kRelative;
  }
  return answer;
}

}  // namespace zk::qal::osdep
