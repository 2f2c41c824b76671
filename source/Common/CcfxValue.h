#pragma once
// CcfxValue: a cfxValue that owns its payload, with construction, copying and
// destruction. It adds no fields and no virtual operations, so a CcfxValue* is
// handed wherever a cfxValue* is expected.
//
// Ownership: the blob and array constructors adopt the caller's cfxAlloc block;
// every other constructor and setter copies. A constructor whose allocation
// fails leaves the payload empty (null, count 0). Destruction clears.
//
// The Internal* members work on the payload of the type the value already has;
// they never change the type. Whatever they answer, count and block agree.
#include <cstdint>

#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxStream.h"
#include "source/Common/cfxValue.h"
#include "zk/qal/String.h"
#include "zk/qal/Vector.h"

class CcfxValue : public cfxValue {
 public:
  using StringArray = zk::qal::Vector<zk::qal::String>;

  // That type with a zero payload; a GUID gets a record holding the nil GUID
  // and a string the empty text "".
  explicit CcfxValue(cfxAttributeType type = cfxUnspecifiedType) noexcept;
  explicit CcfxValue(int32_t value) noexcept;
  explicit CcfxValue(uint32_t value) noexcept;
  explicit CcfxValue(double value) noexcept;
  // A copy (cfxDuplicateString2); null stays null.
  explicit CcfxValue(const wchar_t* text) noexcept;
  // A new record with the argument's id and object pointer.
  explicit CcfxValue(const cfxReference& reference) noexcept;
  explicit CcfxValue(const GUID& guid) noexcept;
  // Adopting constructors: blob bytes, then the arrays of types 8 to 13.
  CcfxValue(uint32_t size, unsigned char* bytes) noexcept;
  CcfxValue(uint32_t count, int32_t* items) noexcept;
  CcfxValue(uint32_t count, uint32_t* items) noexcept;
  CcfxValue(uint32_t count, double* items) noexcept;
  CcfxValue(uint32_t count, wchar_t** items) noexcept;
  CcfxValue(uint32_t count, cfxReference* items) noexcept;
  CcfxValue(uint32_t count, GUID* items) noexcept;
  // Deep copies (cfxCopyValue).
  CcfxValue(const cfxValue& other) noexcept;  // NOLINT: converts records on purpose
  CcfxValue(const CcfxValue& other) noexcept;
  // That type with a zero payload, then cfxGetValue from the attribute.
  CcfxValue(IcfxObject* object, cfxAttributeID id, cfxAttributeType type) noexcept;
  ~CcfxValue();

  // Clears, then copies; assigning a value to itself changes nothing.
  CcfxValue& operator=(const cfxValue& other) noexcept;
  CcfxValue& operator=(const CcfxValue& other) noexcept;

  void Clear() noexcept;
  // A new value holding a deep copy; null (reported) when it cannot be had.
  CcfxValue* Clone() const noexcept;
  HRESULT Save(IcfxOutputStream* stream) const;
  // Clears, then cfxLoadValue.
  HRESULT Load(IcfxInputStream* stream);

  HRESULT InternalSet(int32_t value) noexcept;
  HRESULT InternalSet(uint32_t value) noexcept;
  HRESULT InternalSet(double value) noexcept;
  // A copy of the text (null for null). E_OUTOFMEMORY (reported) keeps the
  // text the value had.
  HRESULT InternalSet(const wchar_t* text) noexcept;
  // Copy into the value's record, made when it has none; E_OUTOFMEMORY
  // (reported) when it cannot be had. A reference is copied whole.
  HRESULT InternalSet(const GUID& guid) noexcept;
  HRESULT InternalSet(const cfxReference& reference) noexcept;
  // Copies of the strings replace the string array; E_OUTOFMEMORY (reported)
  // keeps the array the value had.
  HRESULT InternalSet(const StringArray& strings) noexcept;
  HRESULT InternalSet(const zk::qal::Vector<cfxReference>& items) noexcept;
  HRESULT InternalSet(const zk::qal::Vector<GUID>& items) noexcept;
  HRESULT InternalSet(const zk::qal::Vector<uint32_t>& items) noexcept;
  HRESULT InternalSet(const zk::qal::Vector<int32_t>& items) noexcept;
  HRESULT InternalSet(const zk::qal::Vector<double>& items) noexcept;

  // Copies n elements into the blob or array payload of the element's type. 0
  // frees the block. The block is kept when it already holds at least n
  // elements, else replaced by one of exactly n. E_OUTOFMEMORY (not reported)
  // leaves the payload empty.
  HRESULT InternalSetArray(uint32_t n, const unsigned char* items) noexcept;
  HRESULT InternalSetArray(uint32_t n, const int32_t* items) noexcept;
  HRESULT InternalSetArray(uint32_t n, const uint32_t* items) noexcept;
  HRESULT InternalSetArray(uint32_t n, const double* items) noexcept;
  HRESULT InternalSetArray(uint32_t n, const GUID* items) noexcept;
  HRESULT InternalSetArray(uint32_t n, const cfxReference* items) noexcept;
  // Frees the strings held, keeps or replaces the pointer block as above
  // (E_OUTOFMEMORY reported, payload empty), then stores a copy of each string
  // in order (null for null). A copy that fails stops there with its result;
  // the entries not copied are null.
  HRESULT InternalSetArray(uint32_t n, wchar_t* const* items) noexcept;

  HRESULT InternalGet(int32_t* value) const noexcept;
  HRESULT InternalGet(uint32_t* value) const noexcept;
  HRESULT InternalGet(double* value) const noexcept;
  // The nil GUID, or the nil id with a null object, when there is no record.
  HRESULT InternalGet(GUID* guid) const noexcept;
  HRESULT InternalGet(cfxReference* reference) const noexcept;
  // The value's own block and count: no copy, the value keeps them.
  HRESULT InternalGet(unsigned char** items, uint32_t* count) const noexcept;
  HRESULT InternalGet(int32_t** items, uint32_t* count) const noexcept;
  HRESULT InternalGet(uint32_t** items, uint32_t* count) const noexcept;
  HRESULT InternalGet(double** items, uint32_t* count) const noexcept;
  HRESULT InternalGet(wchar_t*** items, uint32_t* count) const noexcept;
  HRESULT InternalGet(cfxReference** items, uint32_t* count) const noexcept;
  HRESULT InternalGet(GUID** items, uint32_t* count) const noexcept;
  // Appends copies of the elements held. E_OUTOFMEMORY leaves the vector as
  // it was; for strings it empties the vector and is reported.
  HRESULT InternalGet(zk::qal::Vector<cfxReference>& items) const noexcept;
  HRESULT InternalGet(zk::qal::Vector<GUID>& items) const noexcept;
  HRESULT InternalGet(zk::qal::Vector<uint32_t>& items) const noexcept;
  HRESULT InternalGet(zk::qal::Vector<int32_t>& items) const noexcept;
  HRESULT InternalGet(zk::qal::Vector<double>& items) const noexcept;
  HRESULT InternalGet(StringArray& strings) const noexcept;

  // Appends a whole record to a reference array. CFX_E_TYPEMISMATCH for
  // another type; S_OK without change for a temporary array; E_OUTOFMEMORY
  // (reported) leaves the value as it was.
  HRESULT Add(const cfxReference& reference) noexcept;
  // Removes the first record with that id, moving the rest down (the block is
  // not shrunk). S_OK when one was removed, S_FALSE when none matched;
  // CFX_E_TYPEMISMATCH for another type; E_FAIL for a temporary array.
  HRESULT Remove(const cfxID& id) noexcept;
  // A temporary reference array, or a reference whose id is all 0xFF bytes.
  bool IsTemporaryReference() const noexcept;
  // cfxIsEqualValue; E_POINTER for a null output, else S_OK.
  HRESULT IsEqual(const cfxValue* other, bool* equal) const noexcept;

 private:
  template <class T>
  HRESULT SetElements(uint32_t n, const T* items) noexcept;
  template <class T>
  HRESULT GetBlock(T** items, uint32_t* count) const noexcept;
  template <class T>
  HRESULT AppendTo(zk::qal::Vector<T>& items) const noexcept;
  template <class T>
  void Adopt(cfxAttributeType type, uint32_t count, T* items) noexcept;
};

static_assert(sizeof(CcfxValue) == sizeof(cfxValue));
