#include "tests/rpc/NdrTestTypes.h"

#include <map>
#include <string>
#include <utility>

namespace ndrtest {

namespace {

// Lays out formats with named places and 16-bit offsets that count from the
// offset field itself.
class Builder {
 public:
  uint16_t mark(const std::string& name) {
    places_[name] = bytes_.size();
    return static_cast<uint16_t>(bytes_.size());
  }
  Builder& b(std::initializer_list<int> values) {
    for (int v : values) bytes_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Builder& u16(uint16_t v) { return b({v & 0xFF, v >> 8}); }
  Builder& i32(int32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Builder& to(const std::string& name) {
    patches_.emplace_back(bytes_.size(), name);
    return u16(0);
  }
  std::vector<uint8_t> finish() {
    for (auto& [at, name] : patches_) {
      const auto offset = static_cast<int16_t>(static_cast<long>(places_.at(name)) - static_cast<long>(at));
      bytes_[at] = static_cast<uint8_t>(offset);
      bytes_[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(offset) >> 8);
    }
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::map<std::string, size_t> places_;
  std::vector<std::pair<size_t, std::string>> patches_;
};

struct Built {
  std::vector<uint8_t> types;
  Offsets at{};
};

Built Build() {
  Built out;
  Offsets& o = out.at;
  Builder f;
  o.narrowPointer = f.mark("np");
  f.b({0x12, 0x08, 0x22, 0x5C});
  o.widePointer = f.mark("wp");
  f.b({0x12, 0x08, 0x25, 0x5C});
  o.refLong = f.mark("rl");
  f.b({0x11, 0x08, 0x08, 0x5C});
  o.uniqueHyper = f.mark("uh");
  f.b({0x12, 0x08, 0x0B, 0x5C});
  o.enumPointer = f.mark("ep");
  f.b({0x11, 0x08, 0x0E, 0x5C});
  o.narrowString = f.mark("ns");
  f.b({0x22, 0x5C});
  o.wideString = f.mark("ws");
  f.b({0x25, 0x5C});
  o.pair = f.mark("pair");
  f.b({0x15, 0x03}).u16(8).b({0x08, 0x06, 0x02, 0x02, 0x5B, 0x5C});
  o.pairPointer = f.mark("pairp");
  f.b({0x11, 0x00}).to("pair");
  // Conformant arrays counted by the stub (top level) or by a structure's first long.
  o.bytes = f.mark("bytes");
  f.b({0x1B, 0x00}).u16(1).b({0x08, 0x00}).u16(0).b({0x01, 0x5B});
  o.longs = f.mark("longs");
  f.b({0x1B, 0x03}).u16(4).b({0x08, 0x00}).u16(0).b({0x08, 0x5B});
  o.wideChars = f.mark("wchars");
  f.b({0x1B, 0x01}).u16(4).b({0x08, 0x00}).u16(0).b({0x05, 0x5B});
  o.shortsVarying = f.mark("svary");
  f.b({0x1C, 0x01}).u16(2).b({0x08, 0x00}).u16(0).b({0x08, 0x00}).u16(0).b({0x06, 0x5B});
  o.smallFixed = f.mark("sfix");
  f.b({0x1D, 0x01}).u16(6).b({0x06, 0x5B});
  o.smallVarying = f.mark("svar");
  f.b({0x1F, 0x01}).u16(8).u16(4).u16(2).b({0x08, 0x00}).u16(0).b({0x06, 0x5B});
  // Named.
  o.named = f.mark("named");
  f.b({0x16, 0x03}).u16(16).b({0x4B, 0x5C});
  f.b({0x46, 0x5C}).u16(4).u16(4).b({0x12, 0x08, 0x22, 0x5C});
  f.b({0x46, 0x5C}).u16(8).u16(8).b({0x12, 0x08, 0x25, 0x5C});
  f.b({0x46, 0x5C}).u16(12).u16(12).b({0x12, 0x08, 0x08, 0x5C});
  f.b({0x5B, 0x08, 0x36, 0x36, 0x36, 0x5B});
  o.namedPointer = f.mark("namedp");
  f.b({0x12, 0x00}).to("named");
  // Blob: its data counted by its first member.
  o.blob = f.mark("blob");
  f.b({0x16, 0x03}).u16(8).b({0x4B, 0x5C});
  f.b({0x46, 0x5C}).u16(4).u16(4).b({0x12, 0x00}).to("bytes");
  f.b({0x5B, 0x08, 0x36, 0x5B});
  o.blobPointer = f.mark("blobp");
  f.b({0x11, 0x00}).to("blob");
  // Choice: the arm lies 4 bytes in (on the target).
  o.choice = f.mark("choice");
  f.b({0x2A, 0x48}).u16(16).u16(3);
  f.i32(1).u16(0x8008);
  f.i32(2).to("pair");
  f.i32(3).to("named");
  f.u16(0xFFFF);
  o.choicePointer = f.mark("choicep");
  f.b({0x11, 0x00}).to("choice");
  // A conformant array of string pointers.
  o.strings = f.mark("strings");
  f.b({0x21, 0x03}).u16(0).b({0x08, 0x00}).u16(0).i32(-1).b({0x12, 0x08, 0x22, 0x5C, 0x5B});
  o.stringsPointer = f.mark("stringsp");
  f.b({0x11, 0x00}).to("strings");
  // Holder: a chain of nested structures.
  o.holder = f.mark("holder");
  f.b({0x16, 0x03}).u16(8).b({0x4B, 0x5C});
  f.b({0x46, 0x5C}).u16(4).u16(4).b({0x12, 0x00}).to("holder");
  f.b({0x5B, 0x08, 0x36, 0x5B});
  o.holderPointer = f.mark("holderp");
  f.b({0x12, 0x00}).to("holder");
  // A pointer to a pointer to a long.
  o.longPointerPointer = f.mark("lpp");
  f.b({0x11, 0x00}).to("ul");
  f.mark("ul");
  f.b({0x12, 0x08, 0x08, 0x5C});
  o.context = f.mark("ctx");
  f.b({0x30, 0x00});
  o.longType = f.mark("long");
  f.b({0x08, 0x5C});
  // A structure {long, short} with two bytes of padding its members leave
  // unsaid, nested in a structure, then a long.
  f.mark("padded");
  f.b({0x15, 0x03}).u16(8).b({0x08, 0x06, 0x5B, 0x5C});
  f.mark("wrapped");
  f.b({0x15, 0x03}).u16(12).b({0x4C, 0x5C}).to("padded").b({0x08, 0x5B});
  o.wrappedPointer = f.mark("wrappedp");
  f.b({0x11, 0x00}).to("wrapped");
  out.types = f.finish();
  return out;
}

const Built& Get() {
  static const Built built = Build();
  return built;
}

}  // namespace

const std::vector<uint8_t>& Types() { return Get().types; }
const Offsets& At() { return Get().at; }

}  // namespace ndrtest
