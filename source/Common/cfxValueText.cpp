// The text form of a value record.
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Common/cfxValueFunctions.h"

namespace {

// Turns a record into newly allocated text. Overloads of Append format one value each, and
// AppendElements applies them across an array, so a new element type needs only its own overload.
// The text is built in a local string and copied out at the end, which leaves the caller's pointer
// untouched on failure. Exceptions raised while building are caught and become E_OUTOFMEMORY.
void AppendAscii(std::wstring& out, const char* text) {
  for (; *text != '\0'; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
}

void Append(std::wstring& out, int32_t value) {
  // The longest value, -2147483648, needs 11 characters and the terminator, so 16 is enough.
  char text[16];
  std::snprintf(text, sizeof text, "%" PRId32, value);
  AppendAscii(out, text);
}

void Append(std::wstring& out, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%" PRIu32, value);
  AppendAscii(out, text);
}

void Append(std::wstring& out, double value) {
  char text[40];
  // Fifteen significant digits do not identify each double: 0.1 + 0.2 prints as 0.3, so the text
  // cannot be relied on to restore the exact value.
  std::snprintf(text, sizeof text, "%.15g", value);
  AppendAscii(out, text);
}

// The braced text; std::bad_alloc when it cannot be made.
void Append(std::wstring& out, const GUID& guid) {
  const zk::qal::String braced = cfxGuidToBracedString(guid);
  if (braced.empty()) throw std::bad_alloc();
  out.append(braced.c_str(), braced.size());
}

// Null adds nothing, so a null element in a string array shows up as just its separator.
void Append(std::wstring& out, const wchar_t* text) {
  if (text != nullptr) out += text;
}

void Append(std::wstring& out, const cfxReference& reference) { Append(out, reference.id); }

// Every element followed by ", "; false for an empty array.
template <class T>
bool AppendElements(std::wstring& out, const cfxCountedBlock<T>& block) {
  const uint32_t count = cfxHeldCount(block);
  // The elements 1 and 2 give "1, 2, ". Strings are neither quoted nor escaped, so a comma inside
  // one looks like a separator.
  for (uint32_t i = 0; i < count; ++i) {
    Append(out, block.items[i]);
    out += L", ";
  }
  return count != 0;
}

}  // namespace

HRESULT cfxConvertValueToString(const cfxValue* value, wchar_t** text) {
  static constexpr char kSignature[] = "HRESULT cfxConvertValueToString(const cfxValue*, wchar_t**)";
  if (value == nullptr || text == nullptr) return E_POINTER;
  const cfxValue::Payload& p = value->payload;
  std::wstring out;
  // Separates "no text" from empty text: an empty string yields an allocated "", while a null
  // string yields a null pointer.
  bool present = true;
  try {
    switch (value->type) {
      case cfxI32Type: Append(out, p.i32); break;
      case cfxU32Type: Append(out, p.u32); break;
      case cfxF64Type: Append(out, p.f64); break;
      case cfxStringType:
        present = p.string != nullptr;
        Append(out, p.string);
        break;
      case cfxReferenceType: Append(out, p.reference == nullptr ? kCfxNilID : p.reference->id); break;
      case cfxGuidType: Append(out, p.guid == nullptr ? kCfxNilID : *p.guid); break;
      case cfxBlobType: present = false; break;
      case cfxI32ArrayType: present = AppendElements(out, p.i32Array); break;
      case cfxU32ArrayType: present = AppendElements(out, p.u32Array); break;
      case cfxF64ArrayType: present = AppendElements(out, p.f64Array); break;
      case cfxStringArrayType: present = AppendElements(out, p.stringArray); break;
      case cfxReferenceArrayType:
        // Returns before *text is written, so a caller must set its pointer beforehand to
        // recognise this case.
        if (p.referenceArray.count == kCfxTemporaryCount) return S_OK;
        present = AppendElements(out, p.referenceArray);
        break;
      case cfxGuidArrayType: present = AppendElements(out, p.guidArray); break;
      default: return S_OK;
    }
  } catch (const std::exception&) {
    return cfxOutOfMemory(kSignature);
  }
  if (!present) {
    *text = nullptr;
    return S_OK;
  }
  // The copy is made before *text is assigned, so a failed allocation leaves the caller's old
  // pointer in place.
  wchar_t* copy = CFX_TEST_POINT_NT() ? nullptr : cfxCopyString(out.c_str());
  if (copy == nullptr) return cfxOutOfMemory(kSignature);
  *text = copy;
  return S_OK;
}
