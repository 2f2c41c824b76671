/*
 * Runs five test procedures through the NDR engine from both ends of a call. Client calls size,
 * marshal and send a request and unmarshal the reply; server stubs read the request and build the
 * reply by the same steps. Each Emit routine is run twice over the same values, first to grow
 * s.BufferLength and then to write at s.Buffer, so both passes must visit the values in one order,
 * which the reader follows too. Client memory is tracked per thread until the call ends, while a
 * locked view and atomic counters carry what the server saw back to the tests.
 */
#include "tests/rpc/NdrTestStubs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rpc/NdrInline.h"
#include "rpc/RpcBinding.h"
#include "rpc/RpcCallBuffer.h"
#include "tests/rpc/RpcTestListen.h"

namespace ndrtest {

namespace {

using ndr::SizeU32;
using ndr::WriteU32;
using ndr::ReadU32;

// Indexed by context value, 0 to 63. Atomic because Rundown adds to it while Rundowns reads it,
// with no lock between them.
std::atomic<int> g_rundowns[64];
// Guards g_view, which MirrorStub replaces whole and LastServerView copies out.
std::mutex g_viewLock;
ServerView g_view;

// The client frees everything it was given once it has read it.
thread_local std::vector<void*> t_blocks;
// The list is per thread, so a reply must be unmarshalled on the same thread that later calls
// FreeTracked. A failed malloc is returned as null and not recorded.
void* TrackedAllocate(size_t size) {
  void* block = std::malloc(size);
  if (block != nullptr) t_blocks.push_back(block);
  return block;
}
// Takes the block off the list before freeing it, or FreeTracked would free it a second time.
void TrackedFree(void* block) {
  auto it = std::find(t_blocks.begin(), t_blocks.end(), block);
  if (it != t_blocks.end()) t_blocks.erase(it);
  std::free(block);
}
void FreeTracked() {
  for (void* block : t_blocks) std::free(block);
  // Leaves the list empty for the next call on this thread; stale entries would be freed again.
  t_blocks.clear();
}

const MIDL_STUB_DESC& ClientDesc();

const uint8_t* F(uint16_t offset) { return Format(offset); }

// The memory the Mirror stubs marshal and unmarshal.
struct MirrorMemory {
  uint32_t number = 0;
  // The pointers own nothing. On the client they lead into a MirrorView or to tracked blocks, on
  // the server possibly straight into the request body.
  Named* named = nullptr;
  char* narrow = nullptr;
  wchar_t* wide = nullptr;
  uint32_t byteCount = 0;
  uint8_t* bytes = nullptr;
  Choice* choice = nullptr;
  uint32_t stringCount = 0;
  char** strings = nullptr;
  // The size of the whole array, the index of the first element sent and the number sent. Sizes
  // 10, 2 and 3 send elements 2 to 4 of 10.
  uint32_t shortMax = 0, shortOffset = 0, shortActual = 0;
  int16_t* shorts = nullptr;
  uint64_t* hyper = nullptr;
  Blob* blob = nullptr;
};

// The wire carries no field names, so this order must match ReadMirror line for line. A sizing
// pass writes nothing, which is why start may be null then.
void EmitMirror(MIDL_STUB_MESSAGE& s, const MirrorMemory& m, bool sizing, const uint8_t* start) {
  const Offsets& at = At();
  auto pointer = [&](const void* memory, uint16_t format) {
    sizing ? NdrPointerBufferSize(&s, memory, F(format)) : NdrPointerMarshall(&s, memory, F(format));
  };
  sizing ? SizeU32(s) : WriteU32(s, start, m.number);
  pointer(m.named, at.namedPointer);
  pointer(m.narrow, at.narrowPointer);
  pointer(m.wide, at.widePointer);
  // The stub hands an array's count to the engine through s.MaxCount. Each array overwrites it, so
  // it has to be set again just before the next one.
  s.MaxCount = m.byteCount;
  sizing ? NdrConformantArrayBufferSize(&s, m.bytes, F(at.bytes)) : NdrConformantArrayMarshall(&s, m.bytes, F(at.bytes));
  pointer(m.choice, at.choicePointer);
  // The count belongs to the array behind the pointer, so it must be in place before the pointer
  // itself is sized or marshalled.
  s.MaxCount = m.stringCount;
  pointer(m.strings, at.stringsPointer);
  s.MaxCount = m.shortMax, s.Offset = m.shortOffset, s.ActualCount = m.shortActual;
  sizing ? NdrConformantVaryingArrayBufferSize(&s, m.shorts, F(at.shortsVarying))
         : NdrConformantVaryingArrayMarshall(&s, m.shorts, F(at.shortsVarying));
  pointer(m.hyper, at.uniqueHyper);
  pointer(m.blob, at.blobPointer);
}

// Passing 0 for mustAllocate, as the server does, lets the engine point into the received buffer.
// The client passes 1 to get blocks of its own from its descriptor's allocator.
MirrorMemory ReadMirror(MIDL_STUB_MESSAGE& s, int32_t mustAllocate) {
  const Offsets& at = At();
  MirrorMemory m;
  auto pointer = [&](auto** variable, uint16_t format) {
    // Starting from null offers the engine no existing memory to unmarshal into, and a null
    // pointer on the wire stays null.
    void* v = nullptr;
    NdrPointerUnmarshall(&s, &v, F(format), mustAllocate);
    *variable = static_cast<std::remove_reference_t<decltype(**variable)>*>(v);
  };
  m.number = ReadU32(s);
  pointer(&m.named, at.namedPointer);
  pointer(&m.narrow, at.narrowPointer);
  pointer(&m.wide, at.widePointer);
  void* bytes = nullptr;
  NdrConformantArrayUnmarshall(&s, &bytes, F(at.bytes), mustAllocate);
  m.bytes = static_cast<uint8_t*>(bytes);
  // The engine leaves the count it read in s.MaxCount. It must be saved before the strings below
  // replace it.
  m.byteCount = s.MaxCount;
  pointer(&m.choice, at.choicePointer);
  pointer(&m.strings, at.stringsPointer);
  m.stringCount = s.MaxCount;
  void* shorts = nullptr;
  NdrConformantVaryingArrayUnmarshall(&s, &shorts, F(at.shortsVarying), mustAllocate);
  m.shorts = static_cast<int16_t*>(shorts);
  // The varying array leaves three values behind: the full size, the first index and the number
  // received.
  m.shortMax = s.MaxCount, m.shortOffset = s.Offset, m.shortActual = s.ActualCount;
  pointer(&m.hyper, at.uniqueHyper);
  pointer(&m.blob, at.blobPointer);
  return m;
}

// Model <-> memory.
struct NamedView {
  // The named member points into its neighbours, so a view must stay where it is once filled. A
  // copied or moved view would still point at the old one.
  Named named{};
  std::vector<wchar_t> wide;
  uint32_t value = 0;
  std::string name;
};
// A missing optional leaves its pointer null, while an empty string gives a pointer to a lone
// terminator, so the two stay distinct on the wire.
void Fill(NamedView& view, const NamedModel& model) {
  view.named.id = model.id;
  if (model.name) view.name = *model.name, view.named.name = view.name.data();
  // The terminator goes in before data() is taken, because push_back may move the storage.
  if (model.wide) view.wide.assign(model.wide->begin(), model.wide->end()), view.wide.push_back(0),
                  view.named.wide = view.wide.data();
  if (model.value) view.value = *model.value, view.named.value = &view.value;
}
// Copies the text and the value, so the model outlives the blocks that named points to.
NamedModel ModelOf(const Named& named) {
  NamedModel model;
  model.id = named.id;
  if (named.name != nullptr) model.name = named.name;
  if (named.wide != nullptr) model.wide = named.wide;
  if (named.value != nullptr) model.value = *named.value;
  return model;
}

// Holds the storage behind memory's pointers for the length of a call. It must not be moved after
// Fill, and it must outlive both Emit passes.
struct MirrorView {
  MirrorMemory memory;
  NamedView named, armNamed;
  std::string narrow;
  std::vector<wchar_t> wide;
  std::vector<uint8_t> bytes;
  Choice choice{};
  std::vector<std::string> strings;
  std::vector<char*> stringPointers;
  std::vector<int16_t> shorts;
  uint64_t hyper = 0;
  std::vector<uint8_t> blobBytes;
  Blob blob{};
};

// Expects a fresh view, since the string vectors are appended to and unset optionals rely on the
// pointers starting null.
void Fill(MirrorView& v, const MirrorArgs& a) {
  MirrorMemory& m = v.memory;
  m.number = a.number;
  Fill(v.named, a.named);
  m.named = &v.named.named;
  if (a.narrow) v.narrow = *a.narrow, m.narrow = v.narrow.data();
  if (a.wide) v.wide.assign(a.wide->begin(), a.wide->end()), v.wide.push_back(0), m.wide = v.wide.data();
  v.bytes = a.bytes;
  m.byteCount = static_cast<uint32_t>(v.bytes.size());
  m.bytes = v.bytes.empty() ? nullptr : v.bytes.data();
  v.choice.tag = a.tag;
  // The arm chosen by the tag is filled in; the rest of the choice keeps its zero initialisation.
  if (a.tag == 1) v.choice.arm.number = a.armNumber;
  if (a.tag == 2) v.choice.arm.pair = a.armPair;
  // The structure is copied into the arm, but its pointers still lead into v.armNamed, which
  // therefore has to live as long as the choice.
  if (a.tag == 3) Fill(v.armNamed, a.armNamed), v.choice.arm.named = v.armNamed.named;
  m.choice = &v.choice;
  // Without the reserve, a growing vector would move its strings, and pointers to short texts
  // stored inside the string objects would dangle.
  v.strings.reserve(a.strings.size());
  for (const auto& text : a.strings) {
    v.strings.push_back(text.value_or(""));
    // A missing text becomes a null entry, yet still takes a slot, so the positions of the others
    // hold.
    v.stringPointers.push_back(text ? v.strings.back().data() : nullptr);
  }
  v.stringPointers.push_back(nullptr);  // never a null array
  // Counts the texts without the extra null: three texts make four pointers and a count of 3.
  m.stringCount = static_cast<uint32_t>(a.strings.size());
  m.strings = v.stringPointers.data();
  // One slot more than shortMax keeps data() usable when the size is 0. With shortMax 10,
  // shortOffset 2 and three values there are 11 slots, and the values land in 2 to 4. Offset plus
  // values must fit in those slots.
  v.shorts.assign(a.shortMax + 1, 0);
  std::copy(a.shorts.begin(), a.shorts.end(), v.shorts.begin() + a.shortOffset);
  m.shortMax = a.shortMax, m.shortOffset = a.shortOffset, m.shortActual = static_cast<uint32_t>(a.shorts.size());
  m.shorts = v.shorts.data();
  if (a.hyper) v.hyper = *a.hyper, m.hyper = &v.hyper;
  v.blobBytes = a.blob;
  // The blob's count travels as its first member, so EmitMirror sets no s.MaxCount for it.
  v.blob.count = static_cast<uint32_t>(a.blob.size());
  v.blob.data = v.blobBytes.empty() ? nullptr : v.blobBytes.data();
  m.blob = &v.blob;
}

// Reads named, choice and blob without a null check. This relies on Fill pointing all three at
// real memory and on the server echoing them.
MirrorArgs ModelOf(const MirrorMemory& m) {
  MirrorArgs a;
  a.number = m.number;
  a.named = ModelOf(*m.named);
  if (m.narrow != nullptr) a.narrow = m.narrow;
  if (m.wide != nullptr) a.wide = m.wide;
  a.bytes.assign(m.bytes, m.bytes + m.byteCount);
  a.tag = m.choice->tag;
  if (a.tag == 1) a.armNumber = m.choice->arm.number;
  if (a.tag == 2) a.armPair = m.choice->arm.pair;
  if (a.tag == 3) a.armNamed = ModelOf(m.choice->arm.named);
  for (uint32_t i = 0; i < m.stringCount; ++i)
    a.strings.push_back(m.strings[i] != nullptr ? std::optional<std::string>(m.strings[i]) : std::nullopt);
  a.shortMax = m.shortMax, a.shortOffset = m.shortOffset;
  // Copies just the elements that were sent. Offset 2 and count 3 take elements 2 to 4, which
  // matches how MirrorArgs stores them.
  a.shorts.assign(m.shorts + m.shortOffset, m.shorts + m.shortOffset + m.shortActual);
  if (m.hyper != nullptr) {
    uint64_t hyper;
    // Copying the bytes puts no alignment demand on the source pointer.
    std::memcpy(&hyper, m.hyper, 8);
    a.hyper = hyper;
  }
  if (m.blob->count != 0) a.blob.assign(m.blob->data, m.blob->data + m.blob->count);
  return a;
}

// Server stubs.

RpcCallBuffer* ReplyOf(RPC_MESSAGE* message) {
  // On the server, ReservedForRuntime holds the request record; a client message holds an
  // RpcCallBuffer there directly, as in MirrorRequestBody.
  return static_cast<RpcServerRequest*>(message->ReservedForRuntime)->reply;
}

// Needs s.BufferLength from a finished sizing pass. Afterwards message->Buffer means the reply and
// no longer the request. A failed status is raised as an exception.
uint8_t* GetReply(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s) {
  message->BufferLength = s.BufferLength;
  if (const RPC_STATUS status = I_RpcGetBuffer(message); status != RPC_S_OK) RpcRaiseException(status);
  s.Buffer = static_cast<uint8_t*>(message->Buffer);
  return s.Buffer;
}
// Replaces the reserved size with the distance actually written, since sizing may have asked for
// more. Call it after the last value is marshalled.
void SetReplyLength(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s) {
  message->BufferLength = static_cast<uint32_t>(s.Buffer - static_cast<uint8_t*>(message->Buffer));
}

void MirrorStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  NdrServerInitializeNew(message, &s, &g_ndrServerDesc);
  const MirrorMemory m = ReadMirror(s, 0);
  // Must be worked out before GetReply, which replaces both Buffer and BufferLength with those of
  // the reply.
  const bool inPlace = m.bytes != nullptr && m.bytes >= static_cast<uint8_t*>(message->Buffer) &&
                       m.bytes < static_cast<uint8_t*>(message->Buffer) + message->BufferLength;
  s.BufferLength = 0;
  EmitMirror(s, m, true, nullptr);
  const uint8_t* start = GetReply(message, s);
  EmitMirror(s, m, false, start);
  SetReplyLength(message, s);
  ServerView view;
  view.bytesInPlace = inPlace;
  view.replySegments = ReplyOf(message)->segments().size();
  // A segment that starts at the array's own address means the reply sends that memory itself and
  // not a copy. This can be seen only after marshalling.
  for (const auto& segment : ReplyOf(message)->segments()) view.bytesGathered |= segment.data == m.bytes;
  {
    std::lock_guard hold(g_viewLock);
    g_view = view;
  }
  // [out] memory: nothing here is the stub's own, so nothing is released.
  const Offsets& at = At();
  NdrPointerFree(&s, m.named, F(at.namedPointer));
  NdrPointerFree(&s, m.narrow, F(at.narrowPointer));
  NdrPointerFree(&s, m.wide, F(at.widePointer));
  NdrPointerFree(&s, m.hyper, F(at.uniqueHyper));
  NdrPointerFree(&s, m.blob, F(at.blobPointer));
}

void SwapStub(RPC_MESSAGE* message) {
  const Offsets& at = At();
  MIDL_STUB_MESSAGE s;
  NdrServerInitializeNew(message, &s, &g_ndrServerDesc);
  // Conversion has to come before the first read, because the reads below expect values in local
  // form.
  if (message->DataRepresentation != 0x10) NdrConvert(&s, SwapProcedure());
  const uint32_t number = ReadU32(s);
  void* wide = nullptr;
  NdrPointerUnmarshall(&s, &wide, F(at.widePointer), 0);
  void* longs = nullptr;
  NdrConformantArrayUnmarshall(&s, &longs, F(at.longs), 0);
  // Saved for the sum and for the reply, before later unmarshalling can change s.MaxCount.
  const uint32_t count = s.MaxCount;
  void* pair = nullptr;
  NdrPointerUnmarshall(&s, &pair, F(at.pairPointer), 0);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v;
    // The array may lie inside the request body, so each long is copied out by bytes. The sum
    // wraps at 32 bits: 0xFFFFFFFF plus 2 gives 1.
    std::memcpy(&v, static_cast<uint8_t*>(longs) + 4 * i, 4);
    sum += v;
  }
  s.BufferLength = 0;
  // The sizing round must come first, as GetReply in the second round uses the length it gathered.
  for (const bool sizing : {true, false}) {
    const uint8_t* start = sizing ? nullptr : GetReply(message, s);
    sizing ? SizeU32(s) : WriteU32(s, start, number);
    sizing ? NdrPointerBufferSize(&s, wide, F(at.widePointer)) : NdrPointerMarshall(&s, wide, F(at.widePointer));
    s.MaxCount = count;
    sizing ? NdrConformantArrayBufferSize(&s, longs, F(at.longs)) : NdrConformantArrayMarshall(&s, longs, F(at.longs));
    sizing ? NdrPointerBufferSize(&s, pair, F(at.pairPointer)) : NdrPointerMarshall(&s, pair, F(at.pairPointer));
    sizing ? SizeU32(s) : WriteU32(s, start, sum);
  }
  SetReplyLength(message, s);
}

// The context pointer is really the number set by OpenContextStub. A value of 7 adds to slot 7;
// values of 64 and above are not counted.
void Rundown(void* context) {
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  if (value < 64) ++g_rundowns[value];
}

void OpenContextStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  NdrServerInitializeNew(message, &s, &g_ndrServerDesc);
  const uint32_t value = ReadU32(s);
  // Unmarshalling from null yields a new server record, which then takes the caller's value.
  NDR_SCONTEXT record = NDRSContextUnmarshall(nullptr);
  NdrSetServerContextValue(record, value);
  // Room for one marshalled context handle; the client calls reserve the same 20 bytes when they
  // send one.
  s.BufferLength = 20;
  GetReply(message, s);
  NdrServerContextMarshall(&s, record, Rundown);
  SetReplyLength(message, s);
}

void ReadContextStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  NdrServerInitializeNew(message, &s, &g_ndrServerDesc);
  const uint32_t value = NdrServerContextValue(NdrServerContextUnmarshall(&s));
  s.BufferLength = 4;
  const uint8_t* start = GetReply(message, s);
  WriteU32(s, start, value);
  SetReplyLength(message, s);
}

void CloseContextStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  NdrServerInitializeNew(message, &s, &g_ndrServerDesc);
  NDR_SCONTEXT record = NdrServerContextUnmarshall(&s);
  // The zero has to be set before marshalling, as it is what tells the client that the context is
  // gone.
  NdrSetServerContextValue(record, 0);
  s.BufferLength = 20;
  GetReply(message, s);
  NdrServerContextMarshall(&s, record, Rundown);
  SetReplyLength(message, s);
}

// The procedure number is the index here, so the order must follow the Procedure enum.
RPC_DISPATCH_FUNCTION g_stubs[kProcedureCount] = {MirrorStub, SwapStub, OpenContextStub, ReadContextStub,
                                                  CloseContextStub};
RPC_DISPATCH_TABLE g_table = {kProcedureCount, g_stubs, 0};

const char* const kInterfaceText = "6b7c8d9e-2345-4bcd-9ef0-123456789abc";
// Runs while g_ndrInterface is being initialised. The text is a constant pointer, so it is ready
// by then.
UUID InterfaceUuid() {
  UUID uuid{};
  UuidFromString(kInterfaceText, &uuid);
  return uuid;
}

// Matches g_ndrServerDesc except for the tracked allocator pair, which lets ClientCall release a
// reply without walking its types.
const MIDL_STUB_DESC& ClientDesc() {
  static const MIDL_STUB_DESC desc = {&g_ndrInterface, TrackedAllocate, TrackedFree, nullptr,
                                      Types().data(),  1,               0x10001,     0,
                                      1};
  return desc;
}

// A client call: `marshal` runs twice (sizing, then marshal), `read` once on
// the reply; everything unmarshalled is released after `read`.
template <class Emit, class Read>
void ClientCall(RPC_BINDING_HANDLE binding, uint32_t procedure, Emit&& emit, Read&& read,
                const uint8_t* procedureFormat) {
  RPC_MESSAGE message;
  MIDL_STUB_MESSAGE s;
  NdrClientInitializeNew(&message, &s, &ClientDesc(), procedure);
  try {
    s.BufferLength = 0;
    emit(s, true, nullptr);
    uint8_t* start = NdrGetBuffer(&s, s.BufferLength, binding);
    emit(s, false, start);
    NdrSendReceive(&s, s.Buffer);
    // The reply is converted before it is read. Of the callers, CallSwap alone supplies a format;
    // the others pass null and read the reply as it came.
    if (message.DataRepresentation != 0x10 && procedureFormat != nullptr) NdrConvert(&s, procedureFormat);
    read(s);
  } catch (const RpcStatusError&) {
    // A call that fails part way may already have unmarshalled some blocks, so both they and the
    // buffer are released before the error goes on to the caller.
    FreeTracked();
    NdrFreeBuffer(&s);
    throw;
  }
  // From here on the unmarshalled memory is gone, so read must have copied whatever it wants to
  // keep.
  FreeTracked();
  NdrFreeBuffer(&s);
}

}  // namespace

// Compares just the arm that the tag selects. With tag 1, two values whose armPair differs are
// still equal.
bool MirrorArgs::operator==(const MirrorArgs& o) const {
  auto key = [](const MirrorArgs& a) {
    return std::tie(a.number, a.named, a.narrow, a.wide, a.bytes, a.tag, a.strings, a.shortMax, a.shortOffset,
                    a.shorts, a.hyper, a.blob);
  };
  if (key(*this) != key(o)) return false;
  if (tag == 1) return armNumber == o.armNumber;
  if (tag == 2) return std::memcmp(&armPair, &o.armPair, sizeof armPair) == 0;
  // Reached for tag 3 and for any tag other than 1 and 2.
  return armNamed == o.armNamed;
}

RPC_SERVER_INTERFACE g_ndrInterface = {
    sizeof(RPC_SERVER_INTERFACE),
    {InterfaceUuid(), 1, 0},
    {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0},
    &g_table,
    0,
    nullptr,
    nullptr,
    nullptr,
    0};

// Types() builds its table on first use, so it is ready here whatever order the source files are
// initialised in.
const MIDL_STUB_DESC g_ndrServerDesc = {&g_ndrInterface, std::malloc, std::free, nullptr, Types().data(),
                                        1,               0x10001,     0,         1};

// Serves both directions: SwapStub converts the request with it and CallSwap the reply. The types
// must stay in the order the values are marshalled. Each offset is stored low byte first, so
// 0x0123 becomes 0x23, 0x01.
const uint8_t* SwapProcedure() {
  static const std::vector<uint8_t> procedure = [] {
    const Offsets& at = At();
    std::vector<uint8_t> p;
    for (const uint16_t type : {at.longType, at.widePointer, at.longs, at.pairPointer})
      p.insert(p.end(), {'P', 4, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)});
    p.insert(p.end(), {'S', 0x08, '['});
    return p;
  }();
  return procedure.data();
}

ServerView LastServerView() {
  std::lock_guard hold(g_viewLock);
  return g_view;
}

MirrorArgs CallMirror(RPC_BINDING_HANDLE binding, const MirrorArgs& in) {
  // The marshal passes read from this view, so it has to stay alive until ClientCall returns.
  MirrorView view;
  Fill(view, in);
  MirrorArgs out;
  ClientCall(
      binding, kMirror,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) { EmitMirror(s, view.memory, sizing, start); },
      [&](MIDL_STUB_MESSAGE& s) { out = ModelOf(ReadMirror(s, 1)); }, nullptr);
  return out;
}

std::vector<uint8_t> MirrorRequestBody(const MirrorArgs& in) {
  MirrorView view;
  Fill(view, in);
  // Sets up by hand what the client initialisation would, with no binding and nothing sent.
  // Zeroing both structures also starts s.BufferLength at 0.
  RPC_MESSAGE message{};
  MIDL_STUB_MESSAGE s{};
  RpcCallBuffer buffer;
  message.ReservedForRuntime = &buffer;
  s.RpcMsg = &message;
  s.IsClient = 1;
  EmitMirror(s, view.memory, true, nullptr);
  uint8_t* start = buffer.allocateBody(s.BufferLength);
  s.Buffer = s.BufferStart = start;
  s.BufferEnd = start + s.BufferLength;
  EmitMirror(s, view.memory, false, start);
  // The body as the peer sees it: the segments in order.
  std::vector<uint8_t> body;
  const auto& segments = buffer.segments();
  for (size_t i = 0; i < segments.size(); ++i) {
    size_t length = segments[i].length;
    // The last segment may be longer than what was written, so it is cut at s.Buffer. Segments of
    // 40, 100 and 60 bytes with the cursor 12 bytes into the last give a body of 152.
    if (i + 1 == segments.size()) length = static_cast<size_t>(s.Buffer - segments[i].data);
    body.insert(body.end(), segments[i].data, segments[i].data + length);
  }
  return body;
}

SwapArgs CallSwap(RPC_BINDING_HANDLE binding, const SwapArgs& in) {
  const Offsets& at = At();
  std::vector<wchar_t> wide(in.wide.begin(), in.wide.end());
  wide.push_back(0);
  std::vector<uint32_t> longs = in.longs;
  // The extra element keeps data() usable for an empty array. It is not sent, because the count
  // below comes from in.longs: {5, 6} stores three and sends two.
  longs.push_back(0);
  SwapArgs out;
  ClientCall(
      binding, kSwap,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        sizing ? SizeU32(s) : WriteU32(s, start, in.number);
        sizing ? NdrPointerBufferSize(&s, wide.data(), F(at.widePointer))
               : NdrPointerMarshall(&s, wide.data(), F(at.widePointer));
        s.MaxCount = static_cast<uint32_t>(in.longs.size());
        sizing ? NdrConformantArrayBufferSize(&s, longs.data(), F(at.longs))
               : NdrConformantArrayMarshall(&s, longs.data(), F(at.longs));
        sizing ? NdrPointerBufferSize(&s, &in.pair, F(at.pairPointer))
               : NdrPointerMarshall(&s, &in.pair, F(at.pairPointer));
      },
      [&](MIDL_STUB_MESSAGE& s) {
        out.number = ReadU32(s);
        void* w = nullptr;
        NdrPointerUnmarshall(&s, &w, F(at.widePointer), 1);
        if (w != nullptr) out.wide = static_cast<wchar_t*>(w);
        void* l = nullptr;
        NdrConformantArrayUnmarshall(&s, &l, F(at.longs), 1);
        // Takes the count before the pair is unmarshalled, while s.MaxCount still belongs to this
        // array.
        out.longs.resize(s.MaxCount);
        if (s.MaxCount != 0) std::memcpy(out.longs.data(), l, 4 * s.MaxCount);
        void* p = nullptr;
        NdrPointerUnmarshall(&s, &p, F(at.pairPointer), 1);
        std::memcpy(&out.pair, p, sizeof out.pair);
        // The sum is the return value and follows the parameters in the reply, so it is read last.
        out.sum = ReadU32(s);
      },
      SwapProcedure());
  return out;
}

NDR_CCONTEXT CallOpenContext(RPC_BINDING_HANDLE binding, uint32_t value) {
  // Null tells the unmarshaller there is no earlier handle to update.
  NDR_CCONTEXT context = nullptr;
  ClientCall(
      binding, kOpenContext,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) {
        sizing ? SizeU32(s) : WriteU32(s, start, value);
      },
      [&](MIDL_STUB_MESSAGE& s) { NdrClientContextUnmarshall(&s, &context, binding); }, nullptr);
  return context;
}

uint32_t CallReadContext(RPC_BINDING_HANDLE binding, NDR_CCONTEXT context) {
  uint32_t value = 0;
  ClientCall(
      binding, kReadContext,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t*) {
        if (sizing)
          s.BufferLength += 20;
        else
          NdrClientContextMarshall(&s, context, 1);
      },
      [&](MIDL_STUB_MESSAGE& s) { value = ReadU32(s); }, nullptr);
  return value;
}

// The handle goes both ways: it is sent as it stands, then overwritten from a reply in which the
// server has set the value to 0.
void CallCloseContext(RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context) {
  ClientCall(
      binding, kCloseContext,
      [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t*) {
        if (sizing)
          s.BufferLength += 20;
        else
          NdrClientContextMarshall(&s, *context, 1);
      },
      [&](MIDL_STUB_MESSAGE& s) { NdrClientContextUnmarshall(&s, context, binding); }, nullptr);
}

// Uses the same limit as Rundown, so a larger value reports 0 and never indexes past the array.
int Rundowns(uint32_t value) { return value < 64 ? g_rundowns[value].load() : 0; }

uint16_t StartNdrServer() {
  // Registration comes before listening, so the interface is known when the first call arrives.
  RpcServerRegisterIf(&g_ndrInterface, nullptr, nullptr);
  return rpctest::ListenOnChosenPort();
}

void StopNdrServer() { rpctest::StopListening(); }

// Binds with the same text the registered UUID is parsed from, so the two cannot drift apart.
RPC_BINDING_HANDLE BindNdr(uint16_t port) { return rpctest::BindLoopback(kInterfaceText, port); }

}  // namespace ndrtest
