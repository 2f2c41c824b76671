/*
 * Traces contract violations of the component-object frame, testing the failure flag first so that
 * disabled tracing builds no string.
 */
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

#include <string>

#include "support/Tracer.h"

void cfxComContractViolation(const char* what) {
  if ((cfTraceGetFlags() & kCfTraceFailure) == 0) return;
  const std::string text = std::string("Component-object contract violation: ") + what;
  cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
}
