/*
 * Converts attribute values to and from text, choosing the conversion by the type that the
 * object's class declares. Both entry points for a single attribute first ask DeclaredType, then
 * switch on its answer to the matching typed getter or setter. Array text is built by one
 * template, AppendElements, which takes the getter, the text form and the clean-up of an element
 * from a small struct per element type. ElementBlock owns the fetched elements, so strings are
 * freed and references released even when building the text throws. std::bad_alloc is caught in
 * the two functions that build text and becomes a reported out-of-memory result.
 */
#include "source/Common/cfxAttributeText.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxTestPoint.h"

namespace {

using zk::qal::String;

// Walks from the object to its class and on to the class's record of the attribute. Each interface
// is released right after its one use and before the result is tested, so no early return keeps a
// reference. A call that succeeds but hands out null counts as E_FAIL.
HRESULT DeclaredType(IcfxObject* object, cfxAttributeID id, uint32_t* type) {
  IcfxClass* classObject = nullptr;
  HRESULT result = object->GetClass(&classObject);
  if (FAILED(result)) return result;
  if (classObject == nullptr) return E_FAIL;
  IcfxMetaAttribute* meta = nullptr;
  result = classObject->GetMetaAttribute(id, &meta);
  classObject->Release();
  if (FAILED(result)) return result;
  if (meta == nullptr) return E_FAIL;
  result = meta->GetType(type);
  meta->Release();
  return result;
}

// The ID of a referenced object as braced text; the nil GUID's for none.
String ReferenceText(IcfxObject* target) {
  // A target whose GetID fails also prints as the nil GUID. The ID is set again after a failure
  // because the failed call may already have written to it.
  GUID id = kCfxNilID;
  if (target != nullptr && FAILED(target->GetID(&id))) id = kCfxNilID;
  return cfxGuidToBracedString(id);
}

// A GUID text that could not be made is empty: no copy then.
wchar_t* CopyUnlessEmpty(const String& text) { return text.empty() ? nullptr : cfxCopyString(text.c_str()); }

void AppendNarrow(String& out, const char* text) { out.append(text); }

// One element kind of an array attribute: its getter, its text and how a
// handed-out element is given back.
struct I32Elements {
  using Element = int32_t;
  // n is the room in b and c receives the element count; with n = 0 and a null b the call only
  // asks for the count.
  static HRESULT Get(IcfxObject* o, cfxAttributeID id, uint32_t n, Element* b, uint32_t* c) {
    return o->GetI32Array(id, n, b, c);
  }
  static void Append(String& out, Element e) {
    // The longest value, -2147483648, takes 11 characters and the NUL.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId32, e);
    AppendNarrow(out, text);
  }
  static void GiveBack(Element) {}
};

struct U32Elements {
  using Element = uint32_t;
  static HRESULT Get(IcfxObject* o, cfxAttributeID id, uint32_t n, Element* b, uint32_t* c) {
    return o->GetU32Array(id, n, b, c);
  }
  static void Append(String& out, Element e) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu32, e);
    AppendNarrow(out, text);
  }
  static void GiveBack(Element) {}
};

struct F64Elements {
  using Element = double;
  static HRESULT Get(IcfxObject* o, cfxAttributeID id, uint32_t n, Element* b, uint32_t* c) {
    return o->GetF64Array(id, n, b, c);
  }
  static void Append(String& out, Element e) {
    // The longest form, such as -1.23456789012345e-308, takes 22 characters and the NUL. Fifteen
    // significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3, so the text need not
    // read back as the identical double.
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", e);
    AppendNarrow(out, text);
  }
  static void GiveBack(Element) {}
};

struct StringElements {
  using Element = wchar_t*;
  static HRESULT Get(IcfxObject* o, cfxAttributeID id, uint32_t n, Element* b, uint32_t* c) {
    return o->GetStringArray(id, n, b, c);
  }
  static void Append(String& out, Element e) { out.append(e); }
  // The getter hands out each string as a block of its own, so freeing the element array alone
  // would leak them.
  static void GiveBack(Element e) { cfxFree(e); }
};

struct ReferenceElements {
  using Element = IcfxObject*;
  static HRESULT Get(IcfxObject* o, cfxAttributeID id, uint32_t n, Element* b, uint32_t* c) {
    return o->GetReferenceArray(id, n, b, c);
  }
  // A null element prints as NULL, while a target that cannot give its ID prints as the nil GUID.
  static void Append(String& out, Element e) {
    if (e == nullptr)
      out.append(L"NULL");
    else
      out.append(ReferenceText(e));
  }
  static void GiveBack(Element e) {
    if (e != nullptr) e->Release();
  }
};

struct GuidElements {
  using Element = GUID;
  static HRESULT Get(IcfxObject* o, cfxAttributeID id, uint32_t n, Element* b, uint32_t* c) {
    return o->GetGuidArray(id, n, b, c);
  }
  static void Append(String& out, const Element& e) { out.append(cfxGuidToBracedString(e)); }
  static void GiveBack(const Element&) {}
};

// The block the elements are fetched into; gives back the elements handed out
// and frees itself, whatever happens while they are printed.
template <class Kind>
class ElementBlock {
 public:
  // The elements start zeroed, so a slot the getter leaves unwritten holds null or 0. The
  // allocation does not throw; valid() must be checked before data() is used.
  explicit ElementBlock(uint32_t capacity)
      : elements_(new (std::nothrow) typename Kind::Element[capacity]()), capacity_(capacity) {}
  ~ElementBlock() {
    for (uint32_t i = 0; i < handedOut_; ++i) Kind::GiveBack(elements_[i]);
    delete[] elements_;
  }
  // A copy would give back the same elements and delete the same array a second time.
  ElementBlock(const ElementBlock&) = delete;
  ElementBlock& operator=(const ElementBlock&) = delete;

  bool valid() const { return elements_ != nullptr; }
  typename Kind::Element* data() { return elements_; }
  const typename Kind::Element& operator[](uint32_t i) const { return elements_[i]; }
  // An answer of more elements than the block holds counts as the block.
  void handOut(uint32_t count) { handedOut_ = count < capacity_ ? count : capacity_; }
  uint32_t size() const { return handedOut_; }

 private:
  typename Kind::Element* elements_;
  uint32_t capacity_;
  // Stays 0 until handOut, so a block whose fetch failed gives nothing back. With room for 3, an
  // answer of 5 is cut to 3 and an answer of 2 stays 2.
  uint32_t handedOut_ = 0;
};

// For the values 4, -7 and 12 the first call answers 3, the second fills the block and the text
// becomes {4,-7,12}. The text is appended, so whatever out already holds stays in front.
template <class Kind>
HRESULT AppendElements(IcfxObject* object, cfxAttributeID id, String& out) {
  static constexpr char kSignature[] =
      "HRESULT cfxGetArrayValueAsString(IcfxObject*, cfxAttributeID, cfxAttributeType, zk::qal::String&)";
  out.append(L"{");
  uint32_t count = 0;
  HRESULT result = Kind::Get(object, id, 0, nullptr, &count);
  // An empty array is no failure: the getter's success code is returned with the closed braces.
  if (FAILED(result) || count == 0) {
    out.append(L"}");
    return result;
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  ElementBlock<Kind> block(count);
  if (!block.valid()) return cfxOutOfMemory(kSignature);
  uint32_t fetched = 0;
  result = Kind::Get(object, id, count, block.data(), &fetched);
  // The second count decides what is printed, since it may differ from the first. After a failed
  // fetch size() is 0, the loop does nothing and the getter's failure is returned.
  if (SUCCEEDED(result)) block.handOut(fetched);
  for (uint32_t i = 0; i < block.size(); ++i) {
    if (i != 0) out.append(L",");
    Kind::Append(out, block[i]);
  }
  out.append(L"}");
  return result;
}

}  // namespace

HRESULT cfxGetArrayValueAsString(IcfxObject* object, cfxAttributeID id, cfxAttributeType type, String& out) {
  try {
    switch (type) {
      case cfxI32ArrayType: return AppendElements<I32Elements>(object, id, out);
      case cfxU32ArrayType: return AppendElements<U32Elements>(object, id, out);
      case cfxF64ArrayType: return AppendElements<F64Elements>(object, id, out);
      case cfxStringArrayType: return AppendElements<StringElements>(object, id, out);
      case cfxReferenceArrayType: return AppendElements<ReferenceElements>(object, id, out);
      case cfxGuidArrayType: return AppendElements<GuidElements>(object, id, out);
      default:
        out.append(L"{}");
        return E_FAIL;
    }
  } catch (const std::bad_alloc&) {
    // By now unwinding has destroyed the block and given its elements back. The caller's string
    // may be left with an unfinished list.
    return cfxOutOfMemory(
        "HRESULT cfxGetArrayValueAsString(IcfxObject*, cfxAttributeID, cfxAttributeType, zk::qal::String&)");
  }
}

extern "C" HRESULT cfxSetAttributeValueFromString(IcfxObject* object, cfxAttributeID id, const wchar_t* text) {
  if (object == nullptr || text == nullptr) return E_POINTER;
  // If GetType succeeds without writing a type, this value leads to the default case and E_FAIL.
  uint32_t type = cfxUnspecifiedType;
  const HRESULT result = DeclaredType(object, id, &type);
  if (FAILED(result)) return result;
  switch (type) {
    // The conversions return a plain value without a status, so the result tells only whether the
    // setter accepted it.
    case cfxI32Type: return object->SetI32(id, cfxI32FromString(text));
    case cfxU32Type: return object->SetU32(id, cfxU32FromString(text));
    case cfxF64Type: return object->SetF64(id, cfxF64FromString(text));
    case cfxStringType: return object->SetString(id, text);
    case cfxGuidType: return object->SetGuid(id, cfxGuidFromString(text));
    default: return E_FAIL;
  }
}

extern "C" HRESULT cfxGetAttributeValueAsString(IcfxObject* object, cfxAttributeID id, wchar_t** text) {
  static constexpr char kSignature[] = "HRESULT cfxGetAttributeValueAsString(IcfxObject*, cfxAttributeID, wchar_t**)";
  if (object == nullptr || text == nullptr) return E_POINTER;
  uint32_t type = cfxUnspecifiedType;
  HRESULT result = DeclaredType(object, id, &type);
  if (FAILED(result)) return result;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // Declared outside the try block so that the handler can free it. Null after a successful getter
  // means that the text could not be made.
  wchar_t* made = nullptr;
  try {
    switch (type) {
      case cfxI32Type: {
        int32_t value = 0;
        result = object->GetI32(id, &value);
        if (SUCCEEDED(result)) made = cfxI32ToString(value);
        break;
      }
      case cfxU32Type: {
        uint32_t value = 0;
        result = object->GetU32(id, &value);
        if (SUCCEEDED(result)) made = cfxU32ToString(value);
        break;
      }
      case cfxF64Type: {
        double value = 0;
        result = object->GetF64(id, &value);
        if (SUCCEEDED(result)) made = cfxF64ToString(value);
        break;
      }
      case cfxStringType: {
        wchar_t* value = nullptr;
        result = object->GetString(id, &value);
        // A null string becomes an empty text; left null, it would be taken for an allocation
        // failure below.
        if (SUCCEEDED(result)) made = cfxCopyString(value != nullptr ? value : L"");
        cfxFree(value);
        break;
      }
      case cfxReferenceType: {
        IcfxObject* target = nullptr;
        result = object->GetReference(id, &target);
        if (SUCCEEDED(result)) made = CopyUnlessEmpty(ReferenceText(target));
        if (target != nullptr) target->Release();
        break;
      }
      case cfxGuidType: {
        GUID value = kCfxNilID;
        result = object->GetGuid(id, &value);
        if (SUCCEEDED(result)) made = CopyUnlessEmpty(cfxGuidToBracedString(value));
        break;
      }
      case cfxI32ArrayType:
      case cfxU32ArrayType:
      case cfxF64ArrayType:
      case cfxStringArrayType:
      case cfxReferenceArrayType:
      case cfxGuidArrayType: {
        String array;
        result = cfxGetArrayValueAsString(object, id, static_cast<cfxAttributeType>(type), array);
        // The braces written for a failed getter are dropped here. An out-of-memory result was
        // already reported by the callee and is passed on without a second report.
        if (SUCCEEDED(result)) made = cfxCopyString(array.c_str());
        break;
      }
      default: return E_FAIL;
    }
  } catch (const std::bad_alloc&) {
    cfxFree(made);
    return cfxOutOfMemory(kSignature);
  }
  // The getter's failure must be tested first, because made is null then too and would be reported
  // as out of memory.
  if (FAILED(result)) return result;
  if (made == nullptr) return cfxOutOfMemory(kSignature);
  *text = made;
  return result;
}
