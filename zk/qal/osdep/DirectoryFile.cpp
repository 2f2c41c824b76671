#include "zk/qal/osdep/DirectoryFile.h"

#include <cstdio>

namespace zk::qal::osdep {

namespace {

// The C locale's white space, as "%s" knows it, without depending on the
// signedness of char.
bool IsBlank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

DirectoryToken ReadDirectoryToken(const char* path, std::size_t maxBytes, std::string& token) {
  token.clear();
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return DirectoryToken::kNone;
  int c;
  while ((c = std::fgetc(file)) != EOF && IsBlank(c)) {
  }
  DirectoryToken answer = DirectoryToken::kNone;
  while (c != EOF && !IsBlank(c)) {
    if (token.size() == maxBytes) {
      token.clear();
      answer = DirectoryToken::kTooLong;
      break;
    }
    token.push_back(static_cast<char>(c));
    answer = DirectoryToken::kFound;
    c = std::fgetc(file);
  }
  std::fclose(file);
  return answer;
}

}  // namespace zk::qal::osdep
