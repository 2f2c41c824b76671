/*
 * Hands API records to the tracer: WriteRecord passes its arguments straight on, while Leave first
 * builds an array that puts the result ahead of the exit arguments.
 */
#include "source/Servers/In/Orb/client/cfxClientCall.h"

#include <array>

namespace cfxclient {

namespace {
// No operation of the client has more arguments in one record than this.
constexpr size_t kMaxArgs = 6;
}  // namespace

void WriteRecord(char level, const char* signature, std::initializer_list<cfTraceArg> args) {
  if (args.size() == 0) {
    cfTracer::Trace(cfTracer0(level, kCfTraceApi, signature));
    return;
  }
  cfTracer::Trace(cfTracerX(level, kCfTraceApi, signature, static_cast<uint32_t>(args.size()), args.begin()));
}

HRESULT ApiCall::Leave(HRESULT result, const char* resultName, std::initializer_list<cfTraceArg> exit) const {
  if (!ApiTracing()) return result;
  std::array<cfTraceArg, kMaxArgs> args{};
  args[0] = I(resultName, &result);
  size_t count = 1;
  // The result holds slot 0, so at most five exit arguments fit and later ones are dropped; one
  // exit argument gives a count of 2.
  for (const cfTraceArg& arg : exit)
    if (count < kMaxArgs) args[count++] = arg;
  cfTracer::Trace(cfTracerX('<', kCfTraceApi, signature_, static_cast<uint32_t>(count), args.data()));
  return result;
}

}  // namespace cfxclient
