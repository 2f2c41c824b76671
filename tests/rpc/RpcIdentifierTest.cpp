// UUID text and order, the UUID hash, string bindings and time-outs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rpc/Rpc.h"
#include "rpc/RpcBinding.h"

namespace {

// Copies the returned text into a std::string before RpcStringFree releases the buffer, so the
// result never points at freed memory. It also checks that the free sets the caller's pointer to
// null.
std::string Text(const UUID& uuid) {
  RPC_CSTR text = nullptr;
  EXPECT_EQ(UuidToString(&uuid, &text), RPC_S_OK);
  std::string result = text;
  RpcStringFree(&text);
  EXPECT_EQ(text, nullptr);
  return result;
}

TEST(RpcUuidText, RoundTripAndRefusals) {
  const UUID uuid{0x81afd9fd, 0xba78, 0x4475, {0x92, 0x7d, 0x40, 0x16, 0x2e, 0x76, 0x0f, 0x4a}};
  EXPECT_EQ(Text(uuid), "81afd9fd-ba78-4475-927d-40162e760f4a");
  // A missing output pointer counts as success here, unlike in the string binding calls further
  // down, which answer RPC_S_INVALID_ARG for one.
  EXPECT_EQ(UuidToString(&uuid, nullptr), RPC_S_OK);
  // The accepted rows show how loose the reading is: the separator positions may hold another
  // character, such as 'x', and whatever follows the 36th character is ignored. Hex digits may be
  // in either case, but the text that comes back is lower case. A 'g' among the digits or a text
  // that ends early is refused.
  struct Case {
    const char* text;
    RPC_STATUS status;
    const char* back;  // the text it reads as
  } cases[] = {
      {"81AFD9FD-BA78-4475-927D-40162E760F4A", RPC_S_OK, "81afd9fd-ba78-4475-927d-40162e760f4a"},
      {"00000000-0000-0000-0000-000000000000", RPC_S_OK, "00000000-0000-0000-0000-000000000000"},
      {"81afd9fdxba78x4475x927dx40162e760f4a", RPC_S_OK, "81afd9fd-ba78-4475-927d-40162e760f4a"},
      {"81afd9fd-ba78-4475-927d-40162e760f4a-and-more", RPC_S_OK, "81afd9fd-ba78-4475-927d-40162e760f4a"},
      {"81afd9fd-ba78-4475-0g7d-40162e760f4a", RPC_S_INVALID_STRING_UUID, nullptr},
      {"g1afd9fd-ba78-4475-927d-40162e760f4a", RPC_S_INVALID_STRING_UUID, nullptr},
      {"81afd9fd-ba78-4475-927d-40162e760f4", RPC_S_INVALID_STRING_UUID, nullptr},  // 35 characters
      {"", RPC_S_INVALID_STRING_UUID, nullptr},
  };
  for (const Case& c : cases) {
    // Exactly the text's bytes on the heap: a read past its end is caught.
    const size_t length = std::strlen(c.text);
    // The extra byte is for the terminator. The 35-character row fills 36 bytes, with the zero
    // where the last digit should be, so the parser has to stop there.
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), c.text, length + 1);
    UUID parsed{};
    EXPECT_EQ(UuidFromString(copy.get(), &parsed), c.status) << c.text;
    // Refused rows have no text to compare, and nothing is checked about what a refusal leaves in
    // the UUID.
    if (c.back != nullptr) {
      EXPECT_EQ(Text(parsed), c.back);
    }
  }
  UUID parsed{};
  // A null text gets the same refusal as an empty one and is not read as the nil UUID.
  EXPECT_EQ(UuidFromString(nullptr, &parsed), RPC_S_INVALID_STRING_UUID);
}

TEST(RpcUuidOrder, FieldsInTurnAllUnsigned) {
  // The first field that differs decides. In the second row 0x80000000 must beat 1 although the
  // other UUID has the larger second field; compared as signed numbers the first would be negative
  // and the order would flip. The 0x8000 and 0x80 rows ask the same of the 16-bit fields and of
  // the single bytes.
  struct Case {
    UUID a, b;
    int32_t order;
  } cases[] = {
      {{1, 0, 0, {}}, {2, 0, 0, {}}, -1},
      {{0x80000000u, 0, 0, {}}, {1, 0xFFFF, 0, {}}, 1},
      {{1, 2, 0, {}}, {1, 3, 0, {}}, -1},
      {{1, 2, 0x8000, {}}, {1, 2, 1, {}}, 1},
      {{1, 2, 3, {0, 0x80}}, {1, 2, 3, {0, 0x7F}}, 1},
      {{1, 2, 3, {9, 9, 9, 9, 9, 9, 9, 9}}, {1, 2, 3, {9, 9, 9, 9, 9, 9, 9, 9}}, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value that is not RPC_S_OK, so the check below proves that a comparison wrote
    // it.
    RPC_STATUS status = 99;
    EXPECT_EQ(UuidCompare(&c.a, &c.b, &status), c.order);
    // Swapping the operands must negate the answer; for the equal pair both directions give 0.
    EXPECT_EQ(UuidCompare(&c.b, &c.a, &status), -c.order);
    EXPECT_EQ(status, RPC_S_OK);
  }
}

// The register is fed each byte through a table entry computed here bit by bit.
uint16_t ReferenceHash(const uint8_t (&bytes)[16]) {
  // Starts with all sixteen bits set. The variable is wider than the register it models, so bits
  // shifted out at the top have to be masked off by hand.
  uint32_t reg = 0xFFFF;
  for (uint8_t b : bytes) {
    // The low byte of the register, mixed with the input byte, gives the table index from 0 to
    // 255. It is placed in the high half so that eight left shifts push it out completely.
    uint32_t entry = ((reg ^ b) & 0xFF) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit is read before the shift loses it. For index 1 the entry starts as 0x0100,
      // reaches 0x8000 after seven shifts, and the eighth drops that bit and leaves 0x1021.
      const bool top = (entry & 0x8000) != 0;
      entry = (entry << 1) & 0xFFFF;
      if (top) entry ^= 0x1021;
    }
    // The register moves right although the entry was built by shifting left, and the hash depends
    // on that mixture. With two first bytes of 0xFF the index is 0 both times, so the register
    // goes from 0xFFFF to 0x00FF and then to 0. The result stays within 16 bits, so the cast below
    // loses nothing.
    reg = entry ^ (reg >> 8);
  }
  return static_cast<uint16_t>(reg);
}

TEST(RpcUuidHash, MatchesTheCrcComputedBitByBit) {
  // Besides the two extremes, the last UUID has a different value in every byte, so bytes taken in
  // the wrong order would show.
  const UUID uuids[] = {
      {},
      {0x81afd9fd, 0xba78, 0x4475, {0x92, 0x7d, 0x40, 0x16, 0x2e, 0x76, 0x0f, 0x4a}},
      {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const UUID& uuid : uuids) {
    uint8_t bytes[16];
    // The hash covers the bytes as they lie in memory, not as the text prints them: 0x01020304 is
    // fed in as 04, 03, 02, 01.
    std::memcpy(bytes, &uuid, 16);  // memory order (little-endian on both builds)
    EXPECT_EQ(UuidHash(&uuid), ReferenceHash(bytes)) << Text(uuid);
  }
  // The table's first entries fix the polynomial's orientation.
  const UUID one{0xFFFFFFFE, 0, 0, {}};
  uint8_t bytes[16];
  std::memcpy(bytes, &one, 16);
  EXPECT_EQ(UuidHash(&one), ReferenceHash(bytes));
}

// Checks the status and returns the composed text. A null text becomes an empty string, because
// std::string cannot be built from a null pointer; the refusal cases therefore ignore the result.
std::string Compose(const char* uuid, const char* protseq, const char* address, const char* endpoint,
                    RPC_STATUS expected = RPC_S_OK) {
  RPC_CSTR text = nullptr;
  EXPECT_EQ(RpcStringBindingCompose(uuid, protseq, address, endpoint, nullptr, &text), expected);
  std::string result = text != nullptr ? text : "";
  RpcStringFree(&text);
  return result;
}

TEST(RpcStringBinding, Compose) {
  const char* uuid = "81afd9fd-ba78-4475-927d-40162e760f4a";
  // Without an endpoint the UUID stays in the text, and a missing address becomes localhost. Once
  // an endpoint is given, as in the next case, the UUID is dropped.
  EXPECT_EQ(Compose(uuid, "ncacn_ip_tcp", nullptr, nullptr), std::string(uuid) + "@ncacn_ip_tcp:localhost");
  EXPECT_EQ(Compose(uuid, "ncacn_ip_tcp", "h", "3580"), "ncacn_ip_tcp:h[3580]");
  EXPECT_EQ(Compose(nullptr, "ncalrpc", "10.0.0.1", "61900"), "ncalrpc:10.0.0.1[61900]");
  Compose(uuid, nullptr, "h", nullptr, RPC_S_INVALID_ARG);
  // With neither a UUID nor an endpoint there would be nothing to find a port by, so this is
  // refused.
  Compose(nullptr, "ncalrpc", "h", nullptr, RPC_S_INVALID_ARG);
  EXPECT_EQ(RpcStringBindingCompose(uuid, "p", "h", nullptr, nullptr, nullptr), RPC_S_INVALID_ARG);
  // 127 characters is the longest address that composes; one more is refused, not cut short.
  const std::string part127(127, 'a'), part128(128, 'a');
  EXPECT_EQ(Compose(nullptr, "p", part127.c_str(), "1"), "p:" + part127 + "[1]");
  Compose(nullptr, "p", part128.c_str(), "1", RPC_S_INVALID_ARG);
}

TEST(RpcStringBinding, ParseTable) {
  // Both strings must outlive the table, whose rows keep pointers into part127.
  const std::string part127(127, 'x'), part128(128, 'x');
  // A missing UUID reads as an empty string and a missing endpoint as "0". An address may be
  // empty, but an endpoint in brackets must be a whole number up to 65535. The refused rows leave
  // the four expected parts null.
  struct Case {
    std::string text;
    RPC_STATUS status;
    const char* uuid = nullptr;
    const char* protseq = nullptr;
    const char* address = nullptr;
    const char* endpoint = nullptr;
  } cases[] = {
      {"u@ncacn_ip_tcp:h[3580]", RPC_S_OK, "u", "ncacn_ip_tcp", "h", "3580"},
      {"ncacn_ip_tcp:h", RPC_S_OK, "", "ncacn_ip_tcp", "h", "0"},
      {"ncalrpc:127.0.0.1[65535]", RPC_S_OK, "", "ncalrpc", "127.0.0.1", "65535"},
      {"ncalrpc:[1]", RPC_S_OK, "", "ncalrpc", "", "1"},
      {"ncacn_ip_tcp:h[x]", RPC_S_INVALID_ARG},
      {"ncacn_ip_tcp:h[65536]", RPC_S_INVALID_ARG},
      {"ncacn_ip_tcp:h[]", RPC_S_INVALID_ARG},
      {"ncacn_ip_tcp:h[12x]", RPC_S_INVALID_ARG},
      {"ncacn_ip_tcp", RPC_S_INVALID_ARG},
      {"u@ncacn_ip_tcp", RPC_S_INVALID_ARG},
      {part127 + "@p:" + part127 + "[1]", RPC_S_OK, part127.c_str(), "p", part127.c_str(), "1"},
      {part128 + "@p:h", RPC_S_INVALID_ARG},
      {"p:" + part128, RPC_S_INVALID_ARG},
      {part128 + ":h", RPC_S_INVALID_ARG},
  };
  for (const Case& c : cases) {
    RPC_CSTR uuid = nullptr, protseq = nullptr, address = nullptr, endpoint = nullptr, options = nullptr;
    ASSERT_EQ(RpcStringBindingParse(c.text.c_str(), &uuid, &protseq, &address, &endpoint, &options), c.status)
        << c.text;
    if (c.status == RPC_S_OK) {
      EXPECT_STREQ(uuid, c.uuid);
      EXPECT_STREQ(protseq, c.protseq);
      EXPECT_STREQ(address, c.address);
      EXPECT_STREQ(endpoint, c.endpoint);
      EXPECT_STREQ(options, "");
    }
    // Runs for refused texts too, where the pointers may still be null.
    for (RPC_CSTR* text : {&uuid, &protseq, &address, &endpoint, &options}) RpcStringFree(text);
    RPC_BINDING_HANDLE binding = nullptr;
    // The same text goes through the second entry point, which must accept and refuse exactly as
    // the parser does.
    EXPECT_EQ(RpcBindingFromStringBinding(c.text.c_str(), &binding), c.status) << c.text;
    if (binding != nullptr) {
      // Endpoint "0" marks a binding that still has to look up its port; a binding with a number
      // in brackets does not.
      EXPECT_EQ(binding->lookup, std::string(c.endpoint) == "0");
      EXPECT_EQ(binding->timeoutMs, 300000u);
      EXPECT_EQ(binding->fd, -1);  // nothing connected yet
    }
    RpcBindingFree(&binding);
  }
}

TEST(RpcStringBinding, BackToText) {
  RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(RpcBindingFromStringBinding("abc@ncalrpc:host[12]", &binding), RPC_S_OK);
  RPC_CSTR text = nullptr;
  EXPECT_EQ(RpcBindingToStringBinding(binding, &text), RPC_S_OK);
  // The way back is not a round trip: the protocol comes out as ncacn_ip_tcp although ncalrpc went
  // in, and the endpoint 12 is left out.
  EXPECT_STREQ(text, "abc@ncacn_ip_tcp:host");
  RpcStringFree(&text);
  EXPECT_EQ(RpcBindingToStringBinding(nullptr, &text), RPC_S_INVALID_BINDING);
  EXPECT_EQ(RpcBindingToStringBinding(binding, nullptr), RPC_S_INVALID_ARG);
  RPC_BINDING_HANDLE copy = nullptr;
  EXPECT_EQ(RpcBindingServerFromClient(binding, &copy), RPC_S_CANNOT_SUPPORT);  // not a server call
  EXPECT_EQ(RpcBindingServerFromClient(nullptr, &copy), RPC_S_INVALID_BINDING);
  EXPECT_EQ(RpcBindingFree(&binding), RPC_S_OK);
  EXPECT_EQ(binding, nullptr);
  // The first free set the handle to null, so freeing it again succeeds and does nothing. A null
  // pointer to a handle is accepted as well.
  EXPECT_EQ(RpcBindingFree(&binding), RPC_S_OK);
  EXPECT_EQ(RpcBindingFree(nullptr), RPC_S_OK);
}

TEST(RpcTimeout, LevelsAndMilliseconds) {
  RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:h[1]", &binding), RPC_S_OK);
  int32_t value = 0;
  EXPECT_EQ(RpcMgmtInqComTimeout(binding, &value), RPC_S_OK);
  // The level a new binding has before anyone sets one.
  EXPECT_EQ(value, 5);
  // Levels 0 to 10 stand for fixed times, and a negative level is stored as 10. From 11 up to
  // 1800000 the value is itself the milliseconds. Beyond that, 2000000 is still reported back as
  // set, but the time used is 60000.
  struct Case {
    int32_t set;
    int32_t level;
    uint32_t ms;
  } cases[] = {{-5, 10, 0},       {0, 0, 30000},   {9, 9, 1800000}, {10, 10, 0},
               {11, 11, 11},       {1800000, 1800000, 1800000},     {2000000, 2000000, 60000}};
  for (const Case& c : cases) {
    EXPECT_EQ(RpcMgmtSetComTimeout(binding, c.set), RPC_S_OK);
    EXPECT_EQ(RpcMgmtInqComTimeout(binding, &value), RPC_S_OK);
    EXPECT_EQ(value, c.level) << c.set;
    EXPECT_EQ(binding->timeoutMs, c.ms) << c.set;
  }
  EXPECT_EQ(RpcMgmtSetComTimeout(nullptr, 1), RPC_S_INVALID_BINDING);
  EXPECT_EQ(RpcMgmtInqComTimeout(nullptr, &value), RPC_S_INVALID_BINDING);
  RpcBindingFree(&binding);
}

TEST(RpcStatusRaise, OneFourByteType) {
  // Checked when the test is compiled, so a change that makes the exception type larger stops the
  // build.
  static_assert(sizeof(RpcStatusError) == 4);
  try {
    RpcRaiseException(RPC_S_CALL_FAILED);
  } catch (const RpcStatusError& error) {
    EXPECT_EQ(error.status, RPC_S_CALL_FAILED);
  }
}

}  // namespace
