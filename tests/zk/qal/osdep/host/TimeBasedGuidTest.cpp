/*
 * Takes generated GUIDs apart to check their version, variant, time stamp, clock sequence and
 * node, and checks that two threads make no duplicates. FieldsOf goes through the serialized
 * bytes, and SecondsOf turns the stamp back into the scale of CurrentAbsTime. The expected node
 * comes from the adapters that ReadSystemAdapters reports, or is a random one if none has a
 * hardware address.
 */
#include "zk/qal/osdep/TimeBasedGuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "tests/zk/qal/osdep/host/SystemAdapters.h"
#include "zk/qal/Guid.h"
#include "zk/qal/osdep/Clock.h"

namespace zk::qal::osdep {
namespace {

struct Fields {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

Fields FieldsOf(const Guid& guid) {
  uint8_t bytes[Guid::kSerializedSize];
  uint8_t* cursor = bytes;
  guid.serialize(cursor, bytes + sizeof bytes);
  Fields fields;
  std::memcpy(&fields.data1, bytes, 4);
  std::memcpy(&fields.data2, bytes + 4, 2);
  std::memcpy(&fields.data3, bytes + 6, 2);
  std::memcpy(fields.data4, bytes + 8, 8);
  return fields;
}

// Seconds since 1904 of the GUID's time stamp (whose origin is 6654 days
// before 1601-01-01).
int64_t SecondsOf(const Fields& f) {
  // The stamp has 60 bits: data1 is the low 32, data2 the next 16, and the low 12 bits of data3
  // the top. The mask drops the version, so a data3 of 0x11EE adds 0x1EE.
  const uint64_t stamp = f.data1 | static_cast<uint64_t>(f.data2) << 32 | static_cast<uint64_t>(f.data3 & 0x0FFF) << 48;
  const int64_t since1601 = static_cast<int64_t>(stamp) - 0x00146CBC68AC8000;
  // The stamp counts 100 ns units, 10000000 to the second. 9561628800 seconds are the 110667 days
  // from 1601 to 1904.
  return since1601 / 10000000 - 9561628800;
}

std::string Node(const uint8_t* node) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", node[0], node[1], node[2], node[3], node[4],
                node[5]);
  return text;
}

TEST(TimeBasedGuid, VersionVariantTimeAndNode) {
  std::string expectedNode;
  // Takes the first adapter in name order whose hardware address is not all zeros.
  for (const auto& [name, adapter] : hosttest::ReadSystemAdapters()) {
    if (adapter.hardware != "00:00:00:00:00:00") {
      expectedNode = adapter.hardware;
      break;
    }
  }
  Guid first;
  Guid second;
  first.create();
  second.create();
  const Fields a = FieldsOf(first);
  const Fields b = FieldsOf(second);
  EXPECT_NE(first, second);
  for (const Fields& f : {a, b}) {
    EXPECT_EQ(f.data3 & 0xF000, 0x1000);
    EXPECT_EQ(f.data4[0] & 0xC0, 0x80);
    EXPECT_NEAR(static_cast<double>(SecondsOf(f)), static_cast<double>(CurrentAbsTime().wholeSeconds()), 5);
  }
  // With these eight bytes equal, the time stamp alone has to make the two GUIDs differ.
  EXPECT_EQ(std::memcmp(a.data4, b.data4, 8), 0) << "same clock sequence and node";
  if (expectedNode.empty()) {
    EXPECT_EQ(a.data4[2] & 0x80, 0x80) << "a random node has its top bit set";
  } else {
    EXPECT_EQ(Node(a.data4 + 2), expectedNode);
  }
}

// An all-zero address is passed over for the next one. Too few bytes, dashes for colons or a digit
// that is not hexadecimal lead to the random node.
TEST(TimeBasedGuid, NodeFromHardwareAddressTexts) {
  const struct {
    std::vector<const wchar_t*> hardware;
    const char* node;  // null: the process's random node
  } cases[] = {
      {{L"00:1A:2b:3C:4d:5E"}, "00:1a:2b:3c:4d:5e"},
      {{L"00:00:00:00:00:00", L"0a:0b:0c:0d:0e:0f"}, "0a:0b:0c:0d:0e:0f"},
      {{L"00:00:00:00:00:00"}, nullptr},
      {{}, nullptr},
      {{L"00:1A:2b:3C:4d"}, nullptr},
      {{L"00-1A-2b-3C-4d-5E"}, nullptr},
      {{L"0g:1A:2b:3C:4d:5E"}, nullptr},
  };
  std::string random;
  for (const auto& c : cases) {
    StringVector hardware;
    for (const wchar_t* text : c.hardware) hardware.push_back(String(text));
    uint8_t node[6];
    GuidNodeFromHardwareAddresses(hardware, node);
    if (c.node != nullptr) {
      EXPECT_EQ(Node(node), c.node);
    } else {
      EXPECT_EQ(node[0] & 0x80, 0x80) << (c.hardware.empty() ? "none" : "bad text");
      if (random.empty()) random = Node(node);
      EXPECT_EQ(Node(node), random) << "one random node per process, not one per GUID";
    }
  }
}

// GUIDs become object identifiers: two threads must never make the same one.
TEST(TimeBasedGuid, TwoThreadsNeverRepeat) {
  constexpr int kEach = 100000;
  std::vector<Guid> made[2];
  auto make = [](std::vector<Guid>& out) {
    out.resize(kEach);
    for (Guid& guid : out) guid.create();
  };
  std::thread one(make, std::ref(made[0]));
  std::thread two(make, std::ref(made[1]));
  one.join();
  two.join();
  std::set<Guid> all(made[0].begin(), made[0].end());
  // The set drops equal GUIDs, so it reaches 200000 only if no two were the same.
  all.insert(made[1].begin(), made[1].end());
  EXPECT_EQ(all.size(), 2u * kEach);
}

}  // namespace
}  // namespace zk::qal::osdep
