#pragma once
// Failure tracing on stderr around one piece of a test, for the tests that
// check what a failure reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/Tracer.h"

namespace clienttest {

// Stderr of `body` with failure tracing on; tracing is off again afterwards.
inline std::string TraceOf(const std::function<void()>& body) {
  cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
  testing::internal::CaptureStderr();
  body();
  std::string trace = testing::internal::GetCapturedStderr();
  cfTraceInitialize(0, 0, nullptr, 0);
  return trace;
}

}  // namespace clienttest
