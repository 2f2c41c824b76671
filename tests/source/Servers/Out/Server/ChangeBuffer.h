#pragma once
// Client change lists written byte by byte in their stream form, as a client
// sends them: u32 version 1, u32 cookie, the group name, the information record
// (u32 kind, GUID, name), then the adds (u32 kind 0, class, object, u32 flag),
// child adds, modifies (u32 kind 3, object, class, i32 result, u32 failed
// index, u32 silent, u32 count, then per attribute its ID and typed value) and
// removes (u32 kind 2, object, class, i32 result), each block led by its
// count, and the count of nested lists.
#include <cstdint>
#include <cstring>
#include <vector>

#include "source/Common/cfxTypes.h"

namespace svrtest {

class ChangeBuffer {
 public:
  ChangeBuffer& Add(const GUID& klass, const GUID& object) {
    adds_.push_back({klass, object});
    return *this;
  }
  // Sets one u32 attribute.
  ChangeBuffer& ModifyU32(const GUID& klass, const GUID& object, uint32_t attribute, uint32_t value) {
    modifies_.push_back({klass, object, attribute, value});
    return *this;
  }
  ChangeBuffer& Remove(const GUID& klass, const GUID& object) {
    removes_.push_back({klass, object});
    return *this;
  }

  std::vector<unsigned char> Bytes() const {
    std::vector<unsigned char> out;
    U32(out, 1);
    U32(out, 0);
    U32(out, 0);  // no group name
    U32(out, 1);  // a client's commit
    Guid(out, GUID{});
    U32(out, 0);  // no name
    U32(out, static_cast<uint32_t>(adds_.size()));
    for (const auto& [klass, object] : adds_) {
      U32(out, 0);
      Guid(out, klass);
      Guid(out, object);
      U32(out, 1);
    }
    U32(out, 0);  // child adds
    U32(out, static_cast<uint32_t>(modifies_.size()));
    for (const Modify& m : modifies_) {
      U32(out, 3);
      Guid(out, m.object);
      Guid(out, m.klass);
      U32(out, 0);
      U32(out, 0);
      U32(out, 0);
      U32(out, 1);
      U32(out, m.attribute);
      out.push_back(2);  // u32
      U32(out, m.value);
    }
    U32(out, static_cast<uint32_t>(removes_.size()));
    for (const auto& [klass, object] : removes_) {
      U32(out, 2);
      Guid(out, object);
      Guid(out, klass);
      U32(out, 0);
    }
    U32(out, 0);  // nested lists
    return out;
  }

  static void U32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  static void Guid(std::vector<unsigned char>& out, const GUID& g) {
    U32(out, g.Data1);
    for (uint16_t part : {g.Data2, g.Data3}) {
      out.push_back(static_cast<unsigned char>(part));
      out.push_back(static_cast<unsigned char>(part >> 8));
    }
    out.insert(out.end(), g.Data4, g.Data4 + 8);
  }

 private:
  struct Pair {
    GUID klass;
    GUID object;
  };
  struct Modify {
    GUID klass;
    GUID object;
    uint32_t attribute;
    uint32_t value;
  };
  std::vector<Pair> adds_, removes_;
  std::vector<Modify> modifies_;
};

// A fresh object ID for an add.
inline GUID NewId(uint32_t n) {
  GUID id{0x5e7e0000u + n, 0x1234, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  return id;
}

}  // namespace svrtest
