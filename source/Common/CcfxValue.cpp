/*
 * Implements a typed value that owns its payload: numbers sit in it directly, GUIDs, references
 * and texts behind a pointer, blobs and arrays as a count with a block. Whole-value work (copy,
 * load, save, clear, compare) is passed to the cfx value functions, while the setters and getters
 * touch the payload themselves. Those setters and getters choose the payload member by the
 * overload called and do not look at the type field, so the caller must pick the overload that
 * fits; Add and Remove check the type first. Templates handle flat elements, and string arrays are
 * set and read by separate code because each entry is an allocation of its own.
 */
#include "source/Common/CcfxValue.h"

#include <cstring>
#include <exception>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Common/cfxValueFunctions.h"
#include "support/GuidCompare.h"

namespace {

// A new record holding the nil GUID or id: reserved bytes zero, no object.
template <class T>
T* NewRecord() noexcept {
  // A failed allocation comes back as null, which each caller has to handle: the constructors
  // leave the payload without a record, the setters return out of memory.
  T* record = cfxAllocElements<T>(1);
  if (record != nullptr) std::memset(static_cast<void*>(record), 0, sizeof(T));
  return record;
}

}  // namespace

CcfxValue::CcfxValue(cfxAttributeType type) noexcept {
  this->type = type;
  // Zeroing the whole payload makes every pointer and count in it empty, so the constructors that
  // delegate here only fill in their own member.
  std::memset(static_cast<void*>(&payload), 0, sizeof payload);
  if (type == cfxGuidType) payload.guid = NewRecord<GUID>();
  if (type == cfxStringType) payload.string = cfxCopyString(L"");
}

CcfxValue::CcfxValue(int32_t value) noexcept : CcfxValue(cfxI32Type) { payload.i32 = value; }

CcfxValue::CcfxValue(uint32_t value) noexcept : CcfxValue(cfxU32Type) { payload.u32 = value; }

CcfxValue::CcfxValue(double value) noexcept : CcfxValue(cfxF64Type) { payload.f64 = value; }

// Delegates to the untyped constructor, not to the one for cfxStringType: that one would allocate
// an empty text, and the copy made here would overwrite the pointer to it.
CcfxValue::CcfxValue(const wchar_t* text) noexcept : CcfxValue() {
  type = cfxStringType;
  if (text != nullptr) cfxDuplicateString2(text, &payload.string);
}

CcfxValue::CcfxValue(const cfxReference& reference) noexcept : CcfxValue(cfxReferenceType) {
  // The delegated constructor makes a record for a GUID but not for a reference, so it is made
  // here. Copying the two fields one by one leaves the reserved bytes zero, whereas InternalSet
  // copies the record whole.
  payload.reference = NewRecord<cfxReference>();
  if (payload.reference == nullptr) return;
  payload.reference->id = reference.id;
  payload.reference->object = reference.object;
}

CcfxValue::CcfxValue(const GUID& guid) noexcept : CcfxValue(cfxGuidType) {
  // The record was already made by the delegated constructor; it is null when that allocation
  // failed.
  if (payload.guid != nullptr) *payload.guid = guid;
}

template <class T>
void CcfxValue::Adopt(cfxAttributeType type, uint32_t count, T* items) noexcept {
  // The adopting constructors do not delegate, so type and payload are both set up here. The block
  // is stored as it is, without a copy: from now on it belongs to the value, and the caller must
  // not free it.
  this->type = type;
  std::memset(static_cast<void*>(&payload), 0, sizeof payload);
  cfxBlockOf<T>(payload) = {count, items};
}

CcfxValue::CcfxValue(uint32_t size, unsigned char* bytes) noexcept { Adopt(cfxBlobType, size, bytes); }
CcfxValue::CcfxValue(uint32_t count, int32_t* items) noexcept { Adopt(cfxI32ArrayType, count, items); }
CcfxValue::CcfxValue(uint32_t count, uint32_t* items) noexcept { Adopt(cfxU32ArrayType, count, items); }
CcfxValue::CcfxValue(uint32_t count, double* items) noexcept { Adopt(cfxF64ArrayType, count, items); }
CcfxValue::CcfxValue(uint32_t count, wchar_t** items) noexcept { Adopt(cfxStringArrayType, count, items); }
CcfxValue::CcfxValue(uint32_t count, cfxReference* items) noexcept { Adopt(cfxReferenceArrayType, count, items); }
CcfxValue::CcfxValue(uint32_t count, GUID* items) noexcept { Adopt(cfxGuidArrayType, count, items); }

CcfxValue::CcfxValue(const cfxValue& other) noexcept : CcfxValue() { cfxCopyValue(&other, this); }

// Needed beside the constructor above: without it the compiler would supply a memberwise copy, and
// two values would then free the same payload.
CcfxValue::CcfxValue(const CcfxValue& other) noexcept : CcfxValue() { cfxCopyValue(&other, this); }

// Unlike the constructor that takes only a type, this one makes no GUID record or empty text; the
// payload is all zero when cfxGetValue is called.
CcfxValue::CcfxValue(IcfxObject* object, cfxAttributeID id, cfxAttributeType type) noexcept {
  this->type = type;
  std::memset(static_cast<void*>(&payload), 0, sizeof payload);
  cfxGetValue(object, id, this);
}

CcfxValue::~CcfxValue() { Clear(); }

CcfxValue& CcfxValue::operator=(const cfxValue& other) noexcept {
  // Without this test a self-assignment would clear the source before it is copied.
  if (&other != this) {
    Clear();
    cfxCopyValue(&other, this);
  }
  return *this;
}

// Declared for the same reason as the copy constructor; the cast selects the overload above, which
// does the work.
CcfxValue& CcfxValue::operator=(const CcfxValue& other) noexcept {
  return *this = static_cast<const cfxValue&>(other);
}

void CcfxValue::Clear() noexcept { cfxClearValue(this); }

CcfxValue* CcfxValue::Clone() const noexcept {
  static constexpr char kSignature[] = "CcfxValue* CcfxValue::Clone() const";
  // A test point that answers true stands in for a failed allocation, so the same failure path
  // runs. This pattern recurs in the methods below.
  CcfxValue* copy = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxValue();
  if (copy == nullptr) {
    cfxOutOfMemory(kSignature);
    return nullptr;
  }
  // Copies in a separate step instead of using the copy constructor, because only this way is the
  // result of cfxCopyValue seen. On failure the delete also runs the destructor, which clears what
  // the copy holds. On success the caller owns the object and ends it with delete.
  if (FAILED(cfxCopyValue(this, copy))) {
    delete copy;
    return nullptr;
  }
  return copy;
}

HRESULT CcfxValue::Save(IcfxOutputStream* stream) const { return cfxSaveValue(stream, this); }

HRESULT CcfxValue::Load(IcfxInputStream* stream) {
  // Whatever the value held is released first, so a load that fails does not bring the old content
  // back.
  Clear();
  return cfxLoadValue(stream, this);
}

HRESULT CcfxValue::InternalSet(int32_t value) noexcept {
  payload.i32 = value;
  return S_OK;
}

HRESULT CcfxValue::InternalSet(uint32_t value) noexcept {
  payload.u32 = value;
  return S_OK;
}

HRESULT CcfxValue::InternalSet(double value) noexcept {
  payload.f64 = value;
  return S_OK;
}

HRESULT CcfxValue::InternalSet(const wchar_t* text) noexcept {
  // The new text is complete before the old one is freed. That keeps the old text on failure and
  // also lets the argument point into the text this value holds.
  wchar_t* copy = nullptr;
  if (text != nullptr) {
    const HRESULT result = cfxDuplicateString2(text, &copy);
    if (FAILED(result)) return result;
  }
  cfxFree(payload.string);
  payload.string = copy;
  return S_OK;
}

HRESULT CcfxValue::InternalSet(const GUID& guid) noexcept {
  static constexpr char kSignature[] = "HRESULT CcfxValue::InternalSet(GUID)";
  // An existing record is overwritten in place, so its address stays the same and no allocation
  // can fail.
  if (payload.guid == nullptr) {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    payload.guid = NewRecord<GUID>();
    if (payload.guid == nullptr) return cfxOutOfMemory(kSignature);
  }
  *payload.guid = guid;
  return S_OK;
}

HRESULT CcfxValue::InternalSet(const cfxReference& reference) noexcept {
  static constexpr char kSignature[] = "HRESULT CcfxValue::InternalSet(cfxReference)";
  // The record is reused as for a GUID. The object pointer is copied as a plain pointer; no
  // reference is added here.
  if (payload.reference == nullptr) {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    payload.reference = NewRecord<cfxReference>();
    if (payload.reference == nullptr) return cfxOutOfMemory(kSignature);
  }
  *payload.reference = reference;
  return S_OK;
}

HRESULT CcfxValue::InternalSet(const StringArray& strings) noexcept {
  static constexpr char kSignature[] = "HRESULT CcfxValue::InternalSet(const StringArray&)";
  const uint32_t n = strings.size();
  wchar_t** block = nullptr;
  // The new array is built completely on the side before the held one is touched. With no strings
  // the block stays null and the value ends with count 0.
  if (n != 0) {
    block = CFX_TEST_POINT_NT() ? nullptr : cfxAllocElements<wchar_t*>(n);
    if (block == nullptr) return cfxOutOfMemory(kSignature);
    for (uint32_t i = 0; i < n; ++i) {
      block[i] = CFX_TEST_POINT_NT() ? nullptr : cfxCopyString(strings[i].c_str());
      if (block[i] == nullptr) {
        // Undoes the partial work: if the copy for i = 2 fails, entries 0 and 1 are freed, then
        // the pointer block.
        for (uint32_t j = 0; j < i; ++j) cfxFree(block[j]);
        cfxFree(block);
        return cfxOutOfMemory(kSignature);
      }
    }
  }
  cfxCountedBlock<wchar_t*>& held = payload.stringArray;
  // Nothing can fail from here on. The texts must go before the block that holds the only pointers
  // to them.
  for (uint32_t i = 0; i < cfxHeldCount(held); ++i) cfxFree(held.items[i]);
  cfxFree(held.items);
  held = {n, block};
  return S_OK;
}

HRESULT CcfxValue::InternalSet(const zk::qal::Vector<cfxReference>& items) noexcept {
  return SetElements(items.size(), items.begin());
}
HRESULT CcfxValue::InternalSet(const zk::qal::Vector<GUID>& items) noexcept {
  return SetElements(items.size(), items.begin());
}
HRESULT CcfxValue::InternalSet(const zk::qal::Vector<uint32_t>& items) noexcept {
  return SetElements(items.size(), items.begin());
}
HRESULT CcfxValue::InternalSet(const zk::qal::Vector<int32_t>& items) noexcept {
  return SetElements(items.size(), items.begin());
}
HRESULT CcfxValue::InternalSet(const zk::qal::Vector<double>& items) noexcept {
  return SetElements(items.size(), items.begin());
}

template <class T>
HRESULT CcfxValue::SetElements(uint32_t n, const T* items) noexcept {
  cfxCountedBlock<T>& block = cfxBlockOf<T>(payload);
  // The count doubles as the known capacity, except when it is the marker kCfxTemporaryCount,
  // which says nothing about the block's size. For example, a block of 5 set to 3 elements is kept
  // with count 3; setting 5 again then allocates anew, since the former size is not remembered.
  const bool keep = n != 0 && block.items != nullptr && block.count != kCfxTemporaryCount && block.count >= n;
  if (!keep) {
    cfxFree(block.items);
    // Emptied before the allocation, so that a failure below leaves no pointer to the freed block.
    block = {0, nullptr};
    if (n == 0) return S_OK;
    T* fresh = cfxAllocElements<T>(n);
    if (fresh == nullptr) return E_OUTOFMEMORY;
    block.items = fresh;
  }
  // A move and not a plain copy, because in a kept block the source may overlap it, for instance
  // when a value is set to a later part of its own elements.
  std::memmove(static_cast<void*>(block.items), items, n * sizeof(T));
  block.count = n;
  return S_OK;
}

HRESULT CcfxValue::InternalSetArray(uint32_t n, const unsigned char* items) noexcept { return SetElements(n, items); }
HRESULT CcfxValue::InternalSetArray(uint32_t n, const int32_t* items) noexcept { return SetElements(n, items); }
HRESULT CcfxValue::InternalSetArray(uint32_t n, const uint32_t* items) noexcept { return SetElements(n, items); }
HRESULT CcfxValue::InternalSetArray(uint32_t n, const double* items) noexcept { return SetElements(n, items); }
HRESULT CcfxValue::InternalSetArray(uint32_t n, const GUID* items) noexcept { return SetElements(n, items); }
HRESULT CcfxValue::InternalSetArray(uint32_t n, const cfxReference* items) noexcept { return SetElements(n, items); }

HRESULT CcfxValue::InternalSetArray(uint32_t n, wchar_t* const* items) noexcept {
  static constexpr char kSignature[] = "HRESULT CcfxValue::InternalSetArray(u32, wchar_t* const*)";
  cfxCountedBlock<wchar_t*>& block = payload.stringArray;
  const uint32_t held = cfxHeldCount(block);
  // The old texts are freed first, since their pointers are about to be overwritten or lost with
  // the block.
  for (uint32_t i = 0; i < held; ++i) cfxFree(block.items[i]);
  if (block.items == nullptr || block.count < n) {
    cfxFree(block.items);
    block = {0, nullptr};
    if (n == 0) return S_OK;
    wchar_t** fresh = CFX_TEST_POINT_NT() ? nullptr : cfxAllocElements<wchar_t*>(n);
    if (fresh == nullptr) return cfxOutOfMemory(kSignature);
    block.items = fresh;
  }
  // The entries stay null until copied, so that the array is whole at every step.
  for (uint32_t i = 0; i < n; ++i) block.items[i] = nullptr;
  // The count is set before the texts are copied, so a failure midway still leaves an array that
  // can be cleared. If the third of 5 copies fails, the value holds two texts and three null
  // entries.
  block.count = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (items[i] == nullptr) continue;
    const HRESULT result = cfxDuplicateString2(items[i], &block.items[i]);
    if (FAILED(result)) return result;
  }
  return S_OK;
}

HRESULT CcfxValue::InternalGet(int32_t* value) const noexcept {
  *value = payload.i32;
  return S_OK;
}

HRESULT CcfxValue::InternalGet(uint32_t* value) const noexcept {
  *value = payload.u32;
  return S_OK;
}

HRESULT CcfxValue::InternalGet(double* value) const noexcept {
  *value = payload.f64;
  return S_OK;
}

HRESULT CcfxValue::InternalGet(GUID* guid) const noexcept {
  *guid = payload.guid == nullptr ? kCfxNilID : *payload.guid;
  return S_OK;
}

HRESULT CcfxValue::InternalGet(cfxReference* reference) const noexcept {
  // A reference value can lack its record, for instance when the allocation in its constructor
  // failed; zero bytes then give the nil id and a null object.
  if (payload.reference != nullptr) {
    *reference = *payload.reference;
  } else {
    std::memset(static_cast<void*>(reference), 0, sizeof *reference);
  }
  return S_OK;
}

template <class T>
HRESULT CcfxValue::GetBlock(T** items, uint32_t* count) const noexcept {
  // The count is handed out raw, so it may be kCfxTemporaryCount; a caller must test for that
  // before using it as a length. The block pointer holds only until the value is next changed,
  // cleared or destroyed.
  const cfxCountedBlock<T>& block = cfxBlockOf<T>(payload);
  *items = block.items;
  *count = block.count;
  return S_OK;
}

HRESULT CcfxValue::InternalGet(unsigned char** items, uint32_t* count) const noexcept { return GetBlock(items, count); }
HRESULT CcfxValue::InternalGet(int32_t** items, uint32_t* count) const noexcept { return GetBlock(items, count); }
HRESULT CcfxValue::InternalGet(uint32_t** items, uint32_t* count) const noexcept { return GetBlock(items, count); }
HRESULT CcfxValue::InternalGet(double** items, uint32_t* count) const noexcept { return GetBlock(items, count); }
HRESULT CcfxValue::InternalGet(wchar_t*** items, uint32_t* count) const noexcept { return GetBlock(items, count); }
HRESULT CcfxValue::InternalGet(cfxReference** items, uint32_t* count) const noexcept { return GetBlock(items, count); }
HRESULT CcfxValue::InternalGet(GUID** items, uint32_t* count) const noexcept { return GetBlock(items, count); }

template <class T>
HRESULT CcfxValue::AppendTo(zk::qal::Vector<T>& items) const noexcept {
  const cfxCountedBlock<T>& block = cfxBlockOf<T>(payload);
  // Remembers the length so that a failed append can be rolled back: a vector of 2 that has grown
  // to 5 when an append throws is cut back to 2.
  const uint32_t before = items.size();
  try {
    // The loop is bounded by cfxHeldCount and not by the raw count, which can be a marker instead
    // of a number of elements.
    for (uint32_t i = 0; i < cfxHeldCount(block); ++i) items.push_back(block.items[i]);
  } catch (const std::exception&) {
    // The exception has to end here, because the method is noexcept and letting it out would
    // terminate the program.
    items.resize(before);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CcfxValue::InternalGet(zk::qal::Vector<cfxReference>& items) const noexcept { return AppendTo(items); }
HRESULT CcfxValue::InternalGet(zk::qal::Vector<GUID>& items) const noexcept { return AppendTo(items); }
HRESULT CcfxValue::InternalGet(zk::qal::Vector<uint32_t>& items) const noexcept { return AppendTo(items); }
HRESULT CcfxValue::InternalGet(zk::qal::Vector<int32_t>& items) const noexcept { return AppendTo(items); }
HRESULT CcfxValue::InternalGet(zk::qal::Vector<double>& items) const noexcept { return AppendTo(items); }

HRESULT CcfxValue::InternalGet(StringArray& strings) const noexcept {
  static constexpr char kSignature[] = "HRESULT CcfxValue::InternalGet(StringArray&)";
  const cfxCountedBlock<wchar_t*>& block = payload.stringArray;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    for (uint32_t i = 0; i < cfxHeldCount(block); ++i) {
      CFX_TEST_POINT();
      strings.push_back(zk::qal::String(block.items[i]));
    }
  } catch (const std::exception&) {
    // Unlike AppendTo, this drops everything in the vector, including strings that were there
    // before the call.
    strings.clear();
    return cfxOutOfMemory(kSignature);
  }
  return S_OK;
}

HRESULT CcfxValue::Add(const cfxReference& reference) noexcept {
  static constexpr char kSignature[] = "HRESULT CcfxValue::Add(const cfxReference&)";
  if (type != cfxReferenceArrayType) return CFX_E_TYPEMISMATCH;
  cfxCountedBlock<cfxReference>& block = payload.referenceArray;
  if (block.count == kCfxTemporaryCount) return S_OK;
  const uint32_t held = cfxHeldCount(block);
  // The sum is formed in 64 bits so that it cannot wrap to 0. The block grows by exactly one
  // record, so each call allocates and copies everything held; for many records at once,
  // InternalSet with a vector copies only once.
  cfxReference* grown = CFX_TEST_POINT_NT() ? nullptr : cfxAllocElements<cfxReference>(uint64_t{held} + 1);
  if (grown == nullptr) return cfxOutOfMemory(kSignature);
  // With nothing held the block may be null, which memcpy must not be given even for zero bytes.
  if (held != 0) std::memcpy(static_cast<void*>(grown), block.items, held * sizeof(cfxReference));
  // Stored before the old block is freed, so the argument may itself be a record of this array.
  grown[held] = reference;
  cfxFree(block.items);
  block = {held + 1, grown};
  return S_OK;
}

HRESULT CcfxValue::Remove(const cfxID& id) noexcept {
  if (type != cfxReferenceArrayType) return CFX_E_TYPEMISMATCH;
  cfxCountedBlock<cfxReference>& block = payload.referenceArray;
  if (block.count == kCfxTemporaryCount) return E_FAIL;
  const uint32_t held = cfxHeldCount(block);
  for (uint32_t i = 0; i < held; ++i) {
    if (!zk::qal::GuidEquals(block.items[i].id, id)) continue;
    // Closes the gap by moving the records behind it: with 4 held and a match at i = 1, two
    // records move down and the count becomes 3. For the last record the length is 0 and nothing
    // moves. The removed record's object pointer is simply overwritten or left behind the count;
    // nothing is released here.
    std::memmove(static_cast<void*>(block.items + i), block.items + i + 1, (held - i - 1) * sizeof(cfxReference));
    block.count = held - 1;
    return S_OK;
  }
  return S_FALSE;
}

bool CcfxValue::IsTemporaryReference() const noexcept {
  // An array is marked as temporary by its count, a single reference by its id. A reference
  // without a record counts as not temporary.
  if (type == cfxReferenceArrayType) return payload.referenceArray.count == kCfxTemporaryCount;
  return type == cfxReferenceType && payload.reference != nullptr && cfxIsTemporaryID(payload.reference->id);
}

HRESULT CcfxValue::IsEqual(const cfxValue* other, bool* equal) const noexcept {
  // The return value only tells whether the comparison could be delivered; values that differ also
  // give S_OK, with the answer in the output.
  if (equal == nullptr) return E_POINTER;
  *equal = cfxIsEqualValue(this, other);
  return S_OK;
}
