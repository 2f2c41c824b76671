#pragma once
// The name an exception records for the source file of its throw site: the
// file's own name without directory and extension ("StringBase" for
// ".../zk/qal/StringBase.h"). It is made at compile time, so the text has
// static storage as an exception's location requires, and every build records
// the same name wherever its tree lies.
#include <array>
#include <cstddef>

namespace zk::qal::detail {

template <std::size_t N>
struct SourcePath {
  // Implicit, so that a string literal can name the path as a template argument.
  consteval SourcePath(const char (&path)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = path[i];
  }
  char text[N] = {};
};

template <SourcePath Path>
struct SourceName {
  static constexpr auto kText = [] {
    constexpr std::size_t n = sizeof Path.text - 1;  // without the terminator
    std::size_t first = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (Path.text[i] == '/') first = i + 1;
    std::size_t last = n;
    for (std::size_t i = first; i < n; ++i)
      if (Path.text[i] == '.') last = i;
    std::array<char, sizeof Path.text> name{};
    for (std::size_t i = first; i < last; ++i) name[i - first] = Path.text[i];
    return name;
  }();
};

}  // namespace zk::qal::detail

// The bare name of the current source file, as a static text.
#define ZK_QAL_SOURCE_NAME (::zk::qal::detail::SourceName<__FILE__>::kText.data())
