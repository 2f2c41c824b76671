// The stream form of a client query record, and clearing the record.
#include "source/Common/cfxQuery.h"

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "zk/qal/Memory.h"

namespace {

// Compared for equality on reading, so changing it makes streams already written read as S_OK with
// an untouched record.
constexpr int32_t kQueryVersion = 1;
// Capacity, in terms, of the first block when the stream announces at least that many.
constexpr uint32_t kFirstTerms = 8;

// Items and their order must mirror ReadTerm exactly: the stream form has no lengths by which a
// reader could find its place again.
HRESULT WriteTerm(IcfxOutputStream* stream, const cfxQueryTerm& term) {
  HRESULT result = stream->WriteULong(term.attribute);
  if (SUCCEEDED(result)) result = stream->WriteByte(static_cast<int32_t>(term.type));
  if (FAILED(result)) return result;
  switch (term.type) {
    case cfxI32Type: return stream->WriteI32(term.operand.i32);
    case cfxU32Type: return stream->WriteU32(term.operand.u32);
    case cfxF64Type: return stream->WriteF64(term.operand.f64);
    case cfxStringType:
      result = stream->WriteI32(term.caseSensitive);
      return SUCCEEDED(result) ? stream->WriteString(term.operand.string) : result;
    case cfxGuidType: return stream->WriteGuid(term.operand.guid);
    // An unlisted type has no operand, and ReadTerm likewise reads none, so the two stay in step.
    default: return result;
  }
}

// One term; on failure it holds no string.
HRESULT ReadTerm(IcfxInputStream* stream, cfxQueryTerm& term) {
  // Clearing first leaves caseSensitive at 0 for types that carry no flag.
  term = {};
  int32_t type = 0;
  HRESULT result = stream->ReadULong(&term.attribute);
  if (SUCCEEDED(result)) result = stream->ReadByte(&type);
  if (FAILED(result)) return result;
  term.type = static_cast<uint32_t>(type);
  switch (term.type) {
    case cfxI32Type: return stream->ReadI32(&term.operand.i32);
    case cfxU32Type: return stream->ReadU32(&term.operand.u32);
    case cfxF64Type: return stream->ReadF64(&term.operand.f64);
    case cfxStringType: {
      // A flag that cannot be read stays 0; the string read decides.
      int32_t flag = 0;
      if (SUCCEEDED(stream->ReadI32(&flag))) term.caseSensitive = flag != 0 ? 1 : 0;
      term.operand.string = nullptr;
      return stream->ReadString(&term.operand.string);
    }
    case cfxGuidType: return stream->ReadGuid(&term.operand.guid);
    default: return result;
  }
}

// Room for one more term in the record's block: it grows by doubling, never
// beyond the count the stream announced.
bool MakeRoom(cfxQuery* query, uint32_t& capacity, uint32_t announced) {
  if (query->termCount < capacity) return true;
  // The doubling is done in 64 bits so that it cannot wrap. For 20 announced terms the capacity
  // goes 8, 16, then 20 instead of 32; for 3 announced terms the first block already holds just 3.
  uint64_t grown = capacity == 0 ? kFirstTerms : uint64_t{capacity} * 2;
  if (grown > announced) grown = announced;
  // Keeps the block's size in bytes within INT32_MAX, which at 32 bytes a term allows 67108863
  // terms.
  if (grown > static_cast<uint64_t>(INT32_MAX) / sizeof(cfxQueryTerm) || CFX_TEST_POINT_NT()) return false;
  void* moved = zk::qal::ReallocateMemoryNoThrow(query->terms, static_cast<size_t>(grown * sizeof(cfxQueryTerm)));
  if (moved == nullptr) return false;
  // Block and capacity change only after success, so on failure the record still names the block
  // with the terms read so far.
  query->terms = static_cast<cfxQueryTerm*>(moved);
  capacity = static_cast<uint32_t>(grown);
  return true;
}

}  // namespace

HRESULT cfxMarshalQueryToStream(const cfxQuery* query, IcfxOutputStream* stream) {
  if (query == nullptr || stream == nullptr) return E_POINTER;
  HRESULT result = stream->WriteI32(kQueryVersion);
  if (SUCCEEDED(result)) result = stream->WriteGuid(query->classID);
  if (SUCCEEDED(result)) result = stream->WriteI32(query->subclasses);
  if (SUCCEEDED(result)) result = stream->WriteI32(static_cast<int32_t>(query->op));
  const uint32_t count = query->terms == nullptr ? 0 : query->termCount;
  if (SUCCEEDED(result)) result = stream->WriteU32(count);
  // The count is already in the stream, so exactly that many terms must follow; a failure stops
  // the loop and becomes the result.
  for (uint32_t i = 0; i < count && SUCCEEDED(result); ++i) result = WriteTerm(stream, query->terms[i]);
  return result;
}

HRESULT cfxMarshalQueryFromStream(IcfxInputStream* stream, cfxQuery* query) {
  static constexpr char kSignature[] = "HRESULT cfxMarshalQueryFromStream(IcfxInputStream*, cfxQuery*)";
  if (stream == nullptr || query == nullptr) return E_POINTER;
  int32_t version = 0;
  HRESULT result = stream->ReadI32(&version);
  if (FAILED(result) || version != kQueryVersion) return result;
  // The header is read into locals, so a failure among these four items cannot leave the caller's
  // record half changed.
  GUID classID = kCfxNilID;
  int32_t subclasses = 0;
  int32_t op = 0;
  uint32_t count = 0;
  result = stream->ReadGuid(&classID);
  if (SUCCEEDED(result)) result = stream->ReadI32(&subclasses);
  if (SUCCEEDED(result)) result = stream->ReadI32(&op);
  if (SUCCEEDED(result)) result = stream->ReadU32(&count);
  if (FAILED(result)) return result;
  query->classID = classID;
  query->subclasses = subclasses != 0 ? 1 : 0;
  query->op = static_cast<cfxQueryOperator>(op);
  // Must precede the loop: MakeRoom reallocates whatever terms points to, and every early return
  // below relies on the count matching the block.
  query->termCount = 0;
  query->terms = nullptr;
  uint32_t capacity = 0;
  // If 1000 terms are announced but the stream ends after two, room for 8 was allocated, the third
  // ReadTerm fails, and the record keeps a count of 2.
  for (uint32_t i = 0; i < count; ++i) {
    cfxQueryTerm term;
    result = ReadTerm(stream, term);
    if (FAILED(result)) return result;
    if (!MakeRoom(query, capacity, count)) {
      // The term is not in the record yet, so cfxClearQuery would never reach its string.
      if (term.type == cfxStringType) cfxFree(term.operand.string);
      return cfxOutOfMemory(kSignature);
    }
    // The plain copy hands the string over to the record, and the count rises only now that the
    // term is whole.
    query->terms[query->termCount++] = term;
  }
  return result;
}

HRESULT cfxClearQuery(cfxQuery* query) {
  if (query == nullptr) return S_OK;
  // A null block with a non-zero count is skipped rather than walked.
  for (uint32_t i = 0; query->terms != nullptr && i < query->termCount; ++i)
    if (query->terms[i].type == cfxStringType) cfxFree(query->terms[i].operand.string);
  cfxFree(query->terms);
  // Resetting both lets the record be cleared again or read into afresh; class, subclasses and
  // operator keep their values.
  query->terms = nullptr;
  query->termCount = 0;
  return S_OK;
}
