#pragma once
// Out-of-line throwers for the headers that sit below the exception classes
// (checked integers, vectors, the string template and its serialised forms): they cannot include
// "zk/qal/Exception.h", which itself needs the strings. Each one throws the
// named exception stamped with the given file and line.
#include <cstdint>

namespace zk::qal::exception {

[[noreturn]] void RaiseOutOfRange(const char* file, int32_t line);
// OutOfRange2 / BoundExceeded2 with their message built from `text`.
[[noreturn]] void RaiseOutOfRange2(const char* text, const char* file, int32_t line);
[[noreturn]] void RaiseBoundExceeded2(const char* text, const char* file, int32_t line);
// A null file and line 0 throw the exception without a location.
[[noreturn]] void RaiseBufferOverflow(const char* file, int32_t line);
[[noreturn]] void RaiseDeserializationError(const char* file, int32_t line);

}  // namespace zk::qal::exception
