/*
 * Drives the checked 32-bit arithmetic and the numeric casts just past their limits and then
 * exactly to them. Failing operations run from a table and must throw OutOfRange with the expected
 * header name, line and code. A second test proves that the largest representable results still
 * pass.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zk/qal/Exception.h"
#include "zk/qal/NumericCast.h"
#include "zk/qal/SafeInteger.h"

namespace zk::qal {
namespace {

// A failing operation with the location it must record. The header is the bare name without
// directory or extension, and the line comes from the library's constants, so moving code inside
// those headers does not break the table.
struct Failure {
  const char* name;
  std::function<void()> run;
  const char* header;
  int32_t line;
};

// Each failed check names the checked-integer header and its own line, not the
// caller's, so the line alone tells which check failed.
TEST(CheckedIntegerTest, FailuresRecordTheHeaderAndTheCheck) {
  const Failure cases[] = {
      {"sum", [] { SafeInteger::add(0xFFFFFFFFu, 1u); }, "SafeInteger",
       SafeInteger::kSumLine},
      {"product", [] { SafeInteger::multiply(0x40000000u, 4u); }, "SafeInteger",
       SafeInteger::kProductLine},
      {"operator*", [] { (void)(SafeInteger(0x10000u) * SafeInteger(0x10000u)); },
       "SafeInteger", SafeInteger::kProductLine},
      {"negative", [] { SafeInteger s(-1); (void)s; }, "SafeInteger",
       SafeInteger::kNegativeLine},
      {"to signed", [] { NumericCast<int32_t>(0x80000000u); }, "NumericCast",
       NumericCastLines::kTooLargeLine},
      {"to unsigned", [] { NumericCast<uint32_t>(-1); }, "NumericCast",
       NumericCastLines::kNegativeLine},
      {"reversed range",
       [] {
         // Both pointers stay within one array, which keeps the subtraction defined; the distance
         // is -1, so the failure comes from the cast to unsigned.
         const char text[2] = {};
         RangeSize(text + 1, text);
       },
       "NumericCast", NumericCastLines::kNegativeLine},
  };
  for (const Failure& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const exception::OutOfRange& e) {
      EXPECT_EQ(e.line(), c.line) << c.name;
      EXPECT_STREQ(e.file(), c.header) << c.name;
      EXPECT_EQ(static_cast<uint32_t>(e.code()), 0x8ABC7007u);
    }
  }
  // The lines tell the checks apart.
  EXPECT_NE(SafeInteger::kSumLine, SafeInteger::kProductLine);
  // Comparing the constants pairwise matters because two equal lines would let the table pass
  // while the checks could no longer be told apart.
  EXPECT_NE(SafeInteger::kSumLine, SafeInteger::kNegativeLine);
  EXPECT_NE(SafeInteger::kProductLine, SafeInteger::kNegativeLine);
  EXPECT_NE(NumericCastLines::kNegativeLine, NumericCastLines::kTooLargeLine);
}

TEST(CheckedIntegerTest, ValuesAtTheLimitsPass) {
  // These sit one step below the failing rows: 0x3FFFFFFF * 4 is 0xFFFFFFFC, while 0x40000000 * 4
  // is 2^32 and no longer fits.
  EXPECT_EQ(SafeInteger::add(0xFFFFFFFEu, 1u), 0xFFFFFFFFu);
  EXPECT_EQ(SafeInteger::multiply(0x3FFFFFFFu, 4u), 0xFFFFFFFCu);
  EXPECT_EQ(uint32_t(SafeInteger(0x7FFFFFFF) + SafeInteger(0x80000000u)), 0xFFFFFFFFu);
  EXPECT_EQ(SafeInteger(0).value(), 0u);
  EXPECT_EQ(NumericCast<int32_t>(0x7FFFFFFFu), 0x7FFFFFFF);
  EXPECT_EQ(NumericCast<uint32_t>(0), 0u);
}

}  // namespace
}  // namespace zk::qal
