#pragma once
// The service library's one plain test point in its context manager (the
// load's), for the installation's test-hook file of a real service: the source
// path in the point's name depends on how the tree was built, so it is read
// from the library itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace svrtest {

// The point's name as compiled into `library`; empty unless exactly one is there.
inline std::string LoadPointName(const std::string& library) {
  std::ifstream file(library, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string_view all(bytes.data(), static_cast<size_t>(file.gcount()));
  const std::string_view head = "TestHook\"";
  const std::string_view where = "Out/Server/CcfxRpcContextManager.cpp\"";
  std::vector<std::string> found;
  for (size_t at = all.find(head); at != std::string_view::npos; at = all.find(head, at + 1)) {
    const std::string point(all.data() + at, ::strnlen(all.data() + at, all.size() - at));
    if (point.find(where) != std::string::npos) found.push_back(point);
  }
  return found.size() == 1 ? found.front() : std::string();
}

// The hook file ("CFXHooks.ini") that holds the load at that point for
// `milliseconds` (0: for good).
inline std::string HoldLoadFor(const std::string& pointName, uint32_t milliseconds) {
  std::string text = "[Hook]\nName=" + pointName + "\nHang=true\n";
  if (milliseconds != 0) text += "HangTime=" + std::to_string(milliseconds) + "\n";
  return text;
}

}  // namespace svrtest
