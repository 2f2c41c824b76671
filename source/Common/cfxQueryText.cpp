// The text forms that identify a query.
#include <cinttypes>
#include <cstdio>
#include <cwchar>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxQuery.h"
#include "source/Common/cfxTestPoint.h"
#include "zk/qal/Memory.h"

namespace {

// This only sizes the first buffer; a term that needs more room makes Append grow the text.
constexpr uint64_t kCharsPerTerm = 72;
constexpr size_t kGrowthStep = 360;

// A cfxAlloc text that grows in steps of 360 characters, by at least its own
// size each time, so that a query of many long terms costs time in proportion
// to its text. A piece that does not fit after a failed growth is left out.
class QueryText {
 public:
  explicit QueryText(const char* signature) : signature_(signature) {}
  ~QueryText() { cfxFree(text_); }

  // The first buffer: `capacity` characters and the terminator.
  bool Start(uint64_t capacity) {
    // Capping `capacity` below INT32_MAX / sizeof(wchar_t) keeps (capacity + 1) * sizeof(wchar_t)
    // within the signed 32-bit size that cfxAlloc takes.
    if (capacity >= static_cast<uint64_t>(INT32_MAX) / sizeof(wchar_t) || CFX_TEST_POINT_NT()) return false;
    text_ = static_cast<wchar_t*>(cfxAlloc(static_cast<int32_t>((capacity + 1) * sizeof(wchar_t))));
    if (text_ == nullptr) return false;
    capacity_ = static_cast<size_t>(capacity + 1);
    text_[0] = L'\0';
    return true;
  }

  void Append(const wchar_t* piece, size_t length) {
    // used_ leaves out the terminator while capacity_ counts it, hence the extra 1.
    const size_t need = used_ + length + 1;
    if (need > capacity_ && !Grow(need)) return;
    std::wmemcpy(text_ + used_, piece, length);
    used_ += length;
    text_[used_] = L'\0';
  }
  void Append(const wchar_t* piece) { Append(piece, std::wcslen(piece)); }
  void AppendAscii(const char* piece) {
    wchar_t wide[64];
    size_t n = 0;
    for (; piece[n] != '\0' && n < 64; ++n) wide[n] = static_cast<wchar_t>(static_cast<unsigned char>(piece[n]));
    // `wide` has no terminator, so the length must go with it.
    Append(wide, n);
  }
  void AppendGuid(const GUID& guid) {
    const zk::qal::String braced = cfxGuidToBracedString(guid);
    Append(braced.c_str(), braced.size());
  }

  // Hands the block to the caller and leaves null for the destructor. Nothing may be appended
  // afterwards, because used_ and capacity_ keep their old values.
  wchar_t* Detach() {
    wchar_t* text = text_;
    text_ = nullptr;
    return text;
  }

 private:
  bool Grow(size_t need) {
    // The larger of the shortfall and the present capacity is rounded up to whole steps. With
    // capacity 113 and need 120, the shortfall is 7, so wanted is 113, one step of 360 is added
    // and the new capacity is 473.
    const size_t wanted = need - capacity_ > capacity_ ? need - capacity_ : capacity_;
    const uint64_t grown = capacity_ + (uint64_t{wanted} + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
    void* moved = nullptr;
    if (grown < static_cast<uint64_t>(INT32_MAX) / sizeof(wchar_t) && !CFX_TEST_POINT_NT())
      moved = zk::qal::ReallocateMemoryNoThrow(text_, static_cast<size_t>(grown * sizeof(wchar_t)));
    if (moved == nullptr) {
      cfxOutOfMemory(signature_);
      return false;
    }
    // The members change only after success, so a failed growth keeps the text written so far and
    // a shorter piece may still fit later.
    text_ = static_cast<wchar_t*>(moved);
    capacity_ = static_cast<size_t>(grown);
    return true;
  }

  const char* signature_;
  wchar_t* text_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// Writes a comma, the attribute, an equals sign and the operand. The attribute is printed as a
// signed number, so 0xB8C00001 becomes ",-1195376639=".
void AppendTerm(QueryText& text, const cfxQueryTerm& term) {
  char number[40];
  std::snprintf(number, sizeof number, ",%" PRId32 "=", static_cast<int32_t>(term.attribute));
  text.AppendAscii(number);
  switch (term.type) {
    case cfxI32Type: std::snprintf(number, sizeof number, "%" PRId32, term.operand.i32); break;
    case cfxU32Type: std::snprintf(number, sizeof number, "%" PRIu32, term.operand.u32); break;
    case cfxF64Type: std::snprintf(number, sizeof number, "%.15g", term.operand.f64); break;
    case cfxStringType:
      // The tilde keeps a case-sensitive term distinct from a case-insensitive one with the same
      // operand. A null string adds nothing after the equals sign.
      if (term.caseSensitive != 0) text.Append(L"~");
      if (term.operand.string != nullptr) text.Append(term.operand.string);
      return;
    case cfxGuidType: text.AppendGuid(term.operand.guid); return;
    // Types without a case here leave the value empty, but the attribute is still in the text.
    default: return;
  }
  text.AppendAscii(number);
}

// Everything after the class: the flags and the terms.
template <class Query>
HRESULT Finish(QueryText& text, const Query& query, wchar_t** out) {
  text.Append(query.subclasses != 0 ? L",t" : L",f");
  text.Append(query.op != 0 ? L",o" : L",a");
  // A null term array counts as no terms whatever termCount says; TermCount applies the same rule
  // when the buffer is sized.
  const uint32_t count = query.terms == nullptr ? 0 : query.termCount;
  for (uint32_t i = 0; i < count; ++i) AppendTerm(text, query.terms[i]);
  *out = text.Detach();
  return S_OK;
}

template <class Query>
uint64_t TermCount(const Query& query) {
  return query.terms == nullptr ? 0 : query.termCount;
}

}  // namespace

// On success the caller owns the cfxAlloc text; on failure `*text` is not written.
HRESULT cfxConvertQueryToString(const cfxQuery* query, wchar_t** text) {
  static constexpr char kSignature[] = "HRESULT cfxConvertQueryToString(const cfxQuery*, wchar_t**)";
  if (query == nullptr || text == nullptr) return E_POINTER;
  QueryText made(kSignature);
  if (!made.Start(kCharsPerTerm * TermCount(*query) + 40)) return cfxOutOfMemory(kSignature);
  made.AppendGuid(query->classID);
  return Finish(made, *query, text);
}

HRESULT cfxConvertOrbQueryToString(const cfxOrbQuery* query, wchar_t** text) {
  static constexpr char kSignature[] = "HRESULT cfxConvertOrbQueryToString(const cfxOrbQuery*, wchar_t**)";
  if (query == nullptr || text == nullptr) return E_POINTER;
  QueryText made(kSignature);
  // The class number takes at most 11 characters and the two flags 4, so 20 is enough for a query
  // without terms, such as "5,t,a".
  if (!made.Start(kCharsPerTerm * TermCount(*query) + 20)) return cfxOutOfMemory(kSignature);
  char classID[16];
  std::snprintf(classID, sizeof classID, "%" PRId32, query->classID);
  made.AppendAscii(classID);
  return Finish(made, *query, text);
}
