#include "source/Servers/Out/Server/cfxStartFailure.h"

#include <unistd.h>

#include <cerrno>

#include "support/Tracer.h"

void cfxReportStartFailure(const std::string& text) {
  cfTraceIfFlagged(("cfxsvr: " + text).c_str(), kCfTraceFailure);
  // One write, so that lines of other threads do not cut into it.
  const std::string line = "cfxsvr: " + text + "\n";
  for (size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}
