// Rendering of API records and their argument printers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "support/Tracer.h"
#include "zk/qal/String.h"

namespace {

// Cuts the text to fit: at most size - 1 bytes are copied and a terminator follows, so size 5
// turns "Func: X" into "Func". The size check also keeps size - 1 from wrapping to 4294967295.
void CopyOut(const std::string& text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Writes "name=" and the value, or "name=(NULL) " when there is no value.
template <class Writer>
void Print(std::ostream& stream, const cfTraceArg& arg, Writer write) {
  // Streaming a null char pointer is undefined, so the stream is marked bad instead. Later
  // insertions then write nothing, and a record being built ends just before this argument.
  if (arg.name == nullptr)
    stream.setstate(std::ios::badbit);
  else
    stream << arg.name;
  // This tests the address of the argument's value, not the value: a pointer argument that is
  // itself null still reaches write().
  if (arg.value == nullptr) {
    stream << "=(NULL) ";
    return;
  }
  stream << '=';
  write();
  stream << ' ';
}

}  // namespace

void cfTracePrintInt(std::ostream& stream, const cfTraceArg& arg) {
  Print(stream, arg, [&] { stream << *static_cast<const int32_t*>(arg.value); });
}

void cfTracePrintUInt(std::ostream& stream, const cfTraceArg& arg) {
  Print(stream, arg, [&] { stream << *static_cast<const uint32_t*>(arg.value); });
}

void cfTracePrintPointer(std::ostream& stream, const cfTraceArg& arg) {
  Print(stream, arg, [&] { stream << *static_cast<const void* const*>(arg.value); });
}

void cfTracePrintDouble(std::ostream& stream, const cfTraceArg& arg) {
  Print(stream, arg, [&] { stream << *static_cast<const double*>(arg.value); });
}

void cfTracePrintGuid(std::ostream& stream, const cfTraceArg& arg) {
  Print(stream, arg, [&] {
    const auto& g = *static_cast<const GUID*>(arg.value);
    // Two braces, 32 hex digits, four hyphens and the terminator make 39.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  unsigned{g.Data2}, unsigned{g.Data3}, unsigned{g.Data4[0]}, unsigned{g.Data4[1]},
                  unsigned{g.Data4[2]}, unsigned{g.Data4[3]}, unsigned{g.Data4[4]}, unsigned{g.Data4[5]},
                  unsigned{g.Data4[6]}, unsigned{g.Data4[7]});
    stream << text;
  });
}

void cfTracePrintWideString(std::ostream& stream, const cfTraceArg& arg) {
  Print(stream, arg, [&] {
    // Two levels can be null here. Print handles a missing value; a value that holds a null string
    // is caught below and gives the same "name=(NULL) ".
    const wchar_t* text = *static_cast<const wchar_t* const*>(arg.value);
    if (text == nullptr)
      stream << "(NULL)";
    else
      stream << zk::qal::ANSIString(zk::qal::String(text)).c_str();
  });
}

void cfTracer0::ToStringA(char* buffer, uint32_t size) const {
  CopyOut(std::string("Func: ") + signature(), buffer, size);
}

void cfTracerX::ToStringA(char* buffer, uint32_t size) const {
  std::ostringstream stream;
  stream << "Func: " << signature() << " Args: ";
  // Each argument carries its own printer, which ends with a space, so a record reads like "Func:
  // f Args: a=1 b=(NULL) ".
  for (uint32_t i = 0; i < count_; ++i) args_[i].print(stream, args_[i]);
  CopyOut(stream.str(), buffer, size);
}
