#include "source/Servers/Out/Interface/cfxRpcInterface.h"

#include <algorithm>
#include <array>
#include <vector>

#include "rpc/NdrFormat.h"

namespace cfxrpc {

const RPC_SYNTAX_IDENTIFIER kServerInterfaceId = {
    {0x158513d1, 0xadcb, 0x11d3, {0xaa, 0x08, 0x00, 0x50, 0x04, 0xd1, 0x31, 0xee}}, 1, 0};
const RPC_SYNTAX_IDENTIFIER kBootstrapInterfaceId = {
    {0xf52d0817, 0x1176, 0x427c, {0x96, 0x37, 0xae, 0x17, 0x7a, 0xeb, 0xd6, 0x82}}, 1, 0};
const RPC_SYNTAX_IDENTIFIER kTransferSyntax = {
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0};

namespace {

using namespace ndr;

// Context handle flags: which way the handle travels (the engine reads none).
constexpr uint8_t kHandleIn = 0x40, kHandleOut = 0x80;
// A descriptor whose count the stub sets (top-level arrays).
constexpr uint8_t kStubCount = 0x28;

class Builder {
 public:
  constexpr uint16_t at() const { return static_cast<uint16_t>(bytes_.size()); }
  constexpr Builder& put(std::initializer_list<uint8_t> list) {
    bytes_.insert(bytes_.end(), list);
    return *this;
  }
  constexpr Builder& u16(uint16_t value) {
    return put({static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
  }
  // A relative offset field pointing at `target`.
  constexpr Builder& to(uint16_t target) { return u16(static_cast<uint16_t>(target - at())); }
  constexpr Builder& descriptor() { return put({kStubCount, 0, 0, 0}); }
  std::vector<uint8_t> bytes_;
};

struct TypeString {
  TypeOffsets at{};
  std::vector<uint8_t> bytes;
};

// Both strings are built while compiling, into constant data: a call made
// however late (a detached thread while the process ends, a proxy released by
// another exit handler) still reads them, and a library that carries them
// leaves nothing behind when it is unloaded.
constexpr TypeString BuildTypes() {
  TypeString t;
  Builder b;
  TypeOffsets& o = t.at;
  o.contextIn = b.at(), b.put({kContextHandle, kHandleIn});
  o.contextInOut = b.at(), b.put({kContextHandle, kHandleIn | kHandleOut});
  o.contextOut = b.at(), b.put({kContextHandle, kHandleOut});
  o.id = b.at();
  b.put({kStruct, 3}).u16(16).put({kLong, kShort, kShort, kByte, kByte, kByte, kByte, kByte, kByte, kByte, kByte,
                                   kEnd, kFormatPad});
  o.dictionaryDependency = b.at();
  b.put({kStruct, 3}).u16(24).put({kEmbedded, 0}).to(o.id).put({kLong, kLong, kEnd, kFormatPad});
  o.clientName = b.at(), b.put({kWStringSized, kFormatPad}).u16(kClientNameUnits + 1);
  o.wideString = b.at(), b.put({kWString, kFormatPad});
  o.bytes = b.at(), b.put({kConformantArray, 0}).u16(1).descriptor().put({kByte, kEnd});
  o.ids = b.at(), b.put({kConformantArray, 3}).u16(16).descriptor().put({kEmbedded, 0}).to(o.id).put({kEnd, kFormatPad});
  o.wideArray = b.at(), b.put({kConformantArray, 1}).u16(2).descriptor().put({kWChar, kEnd});
  // Both ends write a u32 output alone, in line. The engine reads a simple
  // pointer to a 32-bit enumeration as its value with no referent word, so
  // a conversion of the reply steps over exactly those four bytes.
  o.outU32 = b.at(), b.put({kRefPointer, kSimplePointer | kAllocatedOnStack, kEnum32, kFormatPad});
  // Buffers the server fills travel as counted arrays: a count of 0 is the
  // empty buffer (the engine carries no null top-level pointer to an array).
  o.outBuffer = o.bytes;
  const uint16_t dictionaries = b.at();
  b.put({kConformantArray, 3}).u16(24).descriptor().put({kEmbedded, 0}).to(o.dictionaryDependency).put({kEnd, kFormatPad});
  o.outDictionaries = dictionaries;
  o.outIds = o.ids;
  o.idWindow = b.at();
  b.put({kConformantVaryingArray, 3}).u16(16).descriptor().descriptor().put({kEmbedded, 0}).to(o.id).put({kEnd, kFormatPad});
  const uint16_t expertUnits = b.at();
  b.put({kSmallFixedArray, 1}).u16(2 * kExpertNameUnits).put({kWChar, kEnd});
  o.expertName = b.at(), b.put({kRefPointer, 0}).to(expertUnits);
  b.put({0});  // never read: a walk that overruns meets a zero code
  t.bytes = std::move(b.bytes_);
  return t;
}

struct ProcedureString {
  std::vector<uint16_t> offsets;  // by operation; the bootstrap's last
  std::vector<uint8_t> bytes;
};

constexpr ProcedureString BuildProcedures() {
  const TypeOffsets o = BuildTypes().at;
  ProcedureString p;
  Builder b;
  // Entries: 'M' in, 'P' in and out, 'Q' out (each with its type), 'N' a u32 in;
  // the HRESULT ('S') ends a procedure.
  auto in = [&](uint16_t type) { b.put({'M', 4}).u16(type); };
  auto inOut = [&](uint16_t type) { b.put({'P', 4}).u16(type); };
  auto out = [&](uint16_t type) { b.put({'Q', 4}).u16(type); };
  auto u32 = [&] { b.put({'N', kULong}); };
  auto begin = [&] { return b.at(); };
  auto end = [&] { b.put({'S', kLong, '['}); };
  auto outBuffer = [&] { out(o.outBuffer), out(o.outU32); };
  std::vector<uint16_t>& at = p.offsets;
  at.assign(kOperationCount + 1, 0);

  at[kCreate] = begin(), in(o.clientName), u32(), u32(), out(o.outU32), out(o.contextOut), end();
  at[kDestroy] = begin(), inOut(o.contextInOut), end();
  at[kRegisterUser] = begin(), in(o.contextIn), in(o.id), u32(), in(o.wideString), u32(), in(o.wideString), u32(),
  out(o.outU32), out(o.outU32), end();
  at[kUnregisterUser] = begin(), in(o.contextIn), u32(), end();
  at[kGetClass] = at[kGetObject] = begin(), in(o.contextIn), u32(), in(o.id), outBuffer(), end();
  at[kGetObjectsByClass] = begin(), in(o.contextIn), u32(), u32(), in(o.ids), in(o.ids), outBuffer(), end();
  at[kGetReferences] = begin(), in(o.contextIn), u32(), u32(), in(o.id), in(o.id), u32(), out(o.outU32),
  outBuffer(), end();
  at[kGetReference] = begin(), in(o.contextIn), u32(), u32(), in(o.id), in(o.id), u32(), outBuffer(), end();
  at[kCommitChanges] = begin(), in(o.contextIn), u32(), u32(), in(o.bytes), outBuffer(), out(o.outU32), u32(),
  out(o.outU32), outBuffer(), end();
  at[kExportToFile] = begin(), in(o.contextIn), u32(), u32(), in(o.ids), u32(), in(o.wideArray), end();
  at[kImportFromFile] = begin(), in(o.contextIn), u32(), u32(), in(o.wideArray), outBuffer(), out(o.outU32), end();
  at[kGetDictionaries] = begin(), in(o.contextIn), u32(), out(o.outDictionaries), out(o.outU32), end();
  at[kGetDictionaryClasses] = begin(), in(o.contextIn), u32(), in(o.id), out(o.outIds), out(o.outU32), end();
  at[kRunResourceExperts] = at[kRunResourceExpertsForObjects] = begin(), in(o.contextIn), u32(), u32(), in(o.ids),
  u32(), in(o.bytes), outBuffer(), out(o.outU32), end();
  at[kGetWorkingSet] = begin(), in(o.contextIn), u32(), out(o.outU32), outBuffer(), end();
  at[kClientBeginTransaction] = begin(), in(o.contextIn), u32(), u32(), u32(), in(o.wideString), out(o.outU32),
  out(o.outU32), end();
  at[kClientEndTransaction] = begin(), in(o.contextIn), u32(), u32(), u32(), in(o.wideString), end();
  at[kEnumObjects] = begin(), in(o.contextIn), u32(), u32(), in(o.bytes), out(o.outU32), outBuffer(), end();
  at[kEnumCreate] = begin(), in(o.contextIn), u32(), u32(), u32(), u32(), in(o.bytes), out(o.contextOut), end();
  at[kEnumDestroy] = begin(), inOut(o.contextInOut), end();
  at[kEnumNext] = begin(), in(o.contextIn), u32(), inOut(o.idWindow), out(o.outU32), end();
  at[kEnumNextObject] = begin(), in(o.contextIn), u32(), out(o.outU32), outBuffer(), end();
  at[kEnumSkip] = begin(), in(o.contextIn), u32(), end();
  at[kEnumReset] = begin(), in(o.contextIn), end();
  at[kEnumClone] = begin(), in(o.contextIn), out(o.contextOut), end();
  at[kGetLastPastDueExpert] = at[kGetCurrentExpert] = begin(), in(o.contextIn), inOut(o.expertName), end();
  at[kRefreshHook] = begin(), in(o.contextIn), end();
  at[kOperationCount] = begin(), u32(), u32(), out(o.outU32), end();
  p.bytes = std::move(b.bytes_);
  return p;
}

template <size_t N>
constexpr std::array<uint8_t, N> Fixed(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, N> fixed{};
  std::copy(bytes.begin(), bytes.end(), fixed.begin());
  return fixed;
}

constexpr TypeOffsets kTypes = BuildTypes().at;
constexpr size_t kTypeFormatLength = BuildTypes().bytes.size();
constexpr size_t kProcedureFormatLength = BuildProcedures().bytes.size();
constexpr auto kTypeFormat = Fixed<kTypeFormatLength>(BuildTypes().bytes);
constexpr auto kProcedureFormat = Fixed<kProcedureFormatLength>(BuildProcedures().bytes);
constexpr auto kProcedureOffsets = [] {
  std::array<uint16_t, kOperationCount + 1> offsets{};
  const std::vector<uint16_t> built = BuildProcedures().offsets;
  std::copy(built.begin(), built.end(), offsets.begin());
  return offsets;
}();

}  // namespace

const TypeOffsets& Types() { return kTypes; }
const uint8_t* TypeFormat() { return kTypeFormat.data(); }
size_t TypeFormatSize() { return kTypeFormat.size(); }
const uint8_t* Type(uint16_t offset) { return TypeFormat() + offset; }

const uint8_t* ProcedureFormat() { return kProcedureFormat.data(); }
size_t ProcedureFormatSize() { return kProcedureFormat.size(); }
uint16_t ProcedureOffset(uint32_t operation) { return operation < kOperationCount ? kProcedureOffsets[operation] : 0; }
uint16_t BootstrapProcedureOffset() { return kProcedureOffsets[kOperationCount]; }

}  // namespace cfxrpc
