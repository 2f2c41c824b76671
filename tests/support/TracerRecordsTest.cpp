/*
 * Checks the text that trace records and the argument printers behind them produce. A record is
 * rendered into a caller's buffer of a given size, while the printers are also called directly on
 * a stream. An argument holds a pointer to its value, so the variables must outlive the rendering.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "support/Tracer.h"

namespace {

std::string Render(const cfTracer0& record, uint32_t size = 1024) {
  std::string buffer(size, '#');
  record.ToStringA(buffer.data(), size);
  return buffer.c_str();
}

std::string Render(const cfTracerX& record, uint32_t size = 1024) {
  std::string buffer(size, '#');
  record.ToStringA(buffer.data(), size);
  return buffer.c_str();
}

TEST(TracerRecords, EnterRecordShowsTheSignature) {
  cfTracer0 record('>', kCfTraceApi, "HRESULT CX::Open(const wchar_t*)");
  EXPECT_EQ(Render(record), "Func: HRESULT CX::Open(const wchar_t*)");
  // The size counts the terminating null, so 8 leaves seven characters: six for the label with its
  // blank, and one of the signature.
  EXPECT_EQ(Render(record, 8), "Func: H");
}

TEST(TracerRecords, ArgumentsRenderInOrderAndANullValueShowsAsNull) {
  const int32_t count = -7;
  const cfTraceArg args[] = {{"count", &count, cfTracePrintInt}, {"*value", nullptr, cfTracePrintUInt}};
  cfTracerX record('<', kCfTraceApi, "long F(long, u32*)", 2, args);
  EXPECT_EQ(Render(record), "Func: long F(long, u32*) Args: count=-7 *value=(NULL) ");
}

TEST(TracerRecords, EachPrinterWritesNameValueAndABlank) {
  const uint32_t big = 4000000000u;
  const double ratio = 0.5;
  const GUID guid = {0x1234ABCD, 0x0A0B, 0xC0D, {0, 1, 0xAB, 3, 4, 5, 6, 0xFF}};
  const wchar_t* wide = L"name";
  const wchar_t* noText = nullptr;
  const void* pointer = nullptr;
  struct Case {
    cfTraceArg arg;
    std::string expected;
  };
  const Case cases[] = {
      {{"u", &big, cfTracePrintUInt}, "u=4000000000 "},
      {{"d", &ratio, cfTracePrintDouble}, "d=0.5 "},
      {{"g", &guid, cfTracePrintGuid}, "g={1234ABCD-0A0B-0C0D-0001-AB03040506FF} "},
      {{"s", &wide, cfTracePrintWideString}, "s=name "},
      {{"s", &noText, cfTracePrintWideString}, "s=(NULL) "},
  };
  for (const Case& c : cases) {
    std::ostringstream stream;
    c.arg.print(stream, c.arg);
    EXPECT_EQ(stream.str(), c.expected);
  }
  // How a null pointer prints is left to the standard library, so the expected text is built with
  // the same stream operator.
  std::ostringstream expectedPointer, stream;
  expectedPointer << "p=" << pointer << ' ';
  const cfTraceArg pointerArg{"p", &pointer, cfTracePrintPointer};
  pointerArg.print(stream, pointerArg);
  EXPECT_EQ(stream.str(), expectedPointer.str());
}

TEST(TracerRecords, ANullNameFailsTheStream) {
  const int32_t value = 1;
  std::ostringstream stream;
  const cfTraceArg arg{nullptr, &value, cfTracePrintInt};
  arg.print(stream, arg);
  // Streaming the null name sets the bad bit, after which the value and the blank are not written
  // either.
  EXPECT_TRUE(stream.bad());
  EXPECT_EQ(stream.str(), "");
}

}  // namespace
