/*
 * Runs three stream readers over raw input and tests what each read leaves behind. The value and
 * meta-attribute cases loop over records on one stream until the bytes end, a read fails or
 * kMaxRecords is reached; the query case reads one record. A record that reads is saved, loaded
 * and saved again, and the two byte strings are compared, so this step needs no field-by-field
 * comparison. A failed read must answer E_FAIL.
 */
#include "tests/fuzz/common/StreamCases.h"

#include <cstring>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxMetaAttributeImpl.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxQuery.h"
#include "source/Common/cfxValueFunctions.h"

namespace cfxfuzz {

namespace {

// Readers never see more than a bounded number of records per input.
constexpr int kMaxRecords = 64;

using Bytes = std::vector<unsigned char>;

Bytes Written(const CcfxOutputStream& out) { return Bytes(out.Data(), out.Data() + out.Size()); }

// A counted payload after a failed read: no block and a count of 0 (a
// temporary reference array cannot fail).
bool ConsistentAfterFailure(const cfxValue& value) {
  const cfxValue::Payload& p = value.payload;
  switch (value.type) {
    case cfxStringType: return p.string == nullptr;
    case cfxBlobType:
    case cfxI32ArrayType:
    case cfxU32ArrayType:
    case cfxF64ArrayType:
    case cfxStringArrayType:
    case cfxReferenceArrayType:
    // The counted kinds are all looked at through the blob member, which relies on each of them
    // keeping its count and pointer in the same places.
    case cfxGuidArrayType: return p.blob.count == 0 && p.blob.items == nullptr;
    default: return true;
  }
}

bool ValueRoundTrips(const CcfxValue& value) {
  CcfxOutputStream first;
  if (value.Save(&first) != S_OK) return false;
  CcfxInputStream in(first.Size(), first.Data());
  CcfxValue again;
  if (again.Load(&in) != S_OK || in.Position() != first.Size()) return false;
  CcfxOutputStream second;
  if (again.Save(&second) != S_OK || Written(second) != Written(first)) return false;

  // A copy writes the same bytes and compares as the value does with itself.
  const CcfxValue copy(value);
  CcfxOutputStream copied;
  if (copy.Save(&copied) != S_OK || Written(copied) != Written(first)) return false;
  // Compared with the value's own answer, not with true, so a value that is not equal to itself,
  // as a NaN is under ==, passes if its copy answers alike.
  if (cfxIsEqualValue(&copy, &value) != cfxIsEqualValue(&value, &value)) return false;

  wchar_t* text = nullptr;
  if (FAILED(cfxConvertValueToString(&value, &text))) return false;
  cfxFree(text);
  return true;
}

bool QueryRoundTrips(const cfxQuery& query) {
  CcfxOutputStream first;
  if (cfxMarshalQueryToStream(&query, &first) != S_OK) return false;
  CcfxInputStream in(first.Size(), first.Data());
  // Zeroed so that the clear below has a defined record even if the read fails at once; the
  // outcome is kept in flags so that no path skips that clear.
  cfxQuery again{};
  const bool read = cfxMarshalQueryFromStream(&in, &again) == S_OK && in.Position() == first.Size();
  CcfxOutputStream second;
  const bool same = read && cfxMarshalQueryToStream(&again, &second) == S_OK && Written(second) == Written(first);
  cfxClearQuery(&again);
  return same;
}

bool QueryTexts(const cfxQuery& query) {
  wchar_t* text = nullptr;
  if (cfxConvertQueryToString(&query, &text) != S_OK || text == nullptr) return false;
  cfxFree(text);
  // Borrows the query's terms and takes only Data1 of its class ID; orb is not cleared, since the
  // terms stay with query.
  const cfxOrbQuery orb{static_cast<int32_t>(query.classID.Data1), query.subclasses, query.op, query.termCount,
                        query.terms};
  text = nullptr;
  if (cfxConvertOrbQueryToString(&orb, &text) != S_OK || text == nullptr) return false;
  cfxFree(text);
  return true;
}

}  // namespace

bool RunValueStreamCase(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return true;
  CcfxInputStream in(static_cast<uint32_t>(size), data);
  for (int i = 0; i < kMaxRecords && in.Remaining() != 0; ++i) {
    const uint32_t before = in.Position();
    CcfxValue value;
    const HRESULT result = value.Load(&in);
    if (in.Position() < before || in.Position() > size) return false;
    if (FAILED(result)) return result == E_FAIL && ConsistentAfterFailure(value);
    if (!ValueRoundTrips(value)) return false;
  }
  return true;
}

bool RunQueryStreamCase(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return true;
  CcfxInputStream in(static_cast<uint32_t>(size), data);
  cfxQuery query{};
  const HRESULT result = cfxMarshalQueryFromStream(&in, &query);
  bool held = in.Position() <= size && (query.termCount == 0) == (query.terms == nullptr);
  // Little-endian, so 02 01 00 00 gives 258. Under 4 bytes there is no whole version, and 1 is put
  // in to skip the check below. The top byte is widened first because shifting it as an int could
  // reach the sign bit.
  const uint32_t version = size < 4 ? 1 : data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
  if (version != 1) {
    // Another version: nothing more is read and the record stays as it was.
    held = held && result == S_OK && in.Position() == 4 && query.termCount == 0 && query.subclasses == 0 &&
           query.op == 0 && std::memcmp(&query.classID, &kCfxNilID, sizeof(GUID)) == 0;
  }
  if (FAILED(result)) held = held && result == E_FAIL;
  if (held && result == S_OK) held = QueryRoundTrips(query);
  // Also runs after a failed read, so the record a failure leaves must still turn into text.
  if (held) held = QueryTexts(query);
  cfxClearQuery(&query);
  return held;
}

bool RunMetaAttributeCase(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return true;
  CcfxInputStream in(static_cast<uint32_t>(size), data);
  for (int i = 0; i < kMaxRecords && in.Remaining() != 0; ++i) {
    auto* meta = new CcfxMetaAttributeImpl;
    // The heap object is let go through face alone, so the results are gathered in held until that
    // Release, and meta is not used after it.
    IcfxMetaAttribute* face = nullptr;
    meta->QueryInterface(IID_IcfxMetaAttribute, reinterpret_cast<void**>(&face));
    const HRESULT result = meta->Load(&in);
    bool held = in.Position() <= size;
    if (result == S_OK) {
      // Written and read again, it writes the same bytes (a name read with a
      // NUL unit in it ends there).
      CcfxOutputStream first;
      held = held && meta->Save(&first) == S_OK;
      CcfxInputStream again(first.Size(), first.Data());
      CcfxMetaAttributeImpl reread;
      CcfxOutputStream second;
      held = held && reread.Load(&again) == S_OK && reread.Save(&second) == S_OK &&
             Written(second) == Written(first);
    } else {
      held = held && result == E_FAIL;
    }
    face->Release();
    if (!held || FAILED(result)) return held;
  }
  return true;
}

}  // namespace cfxfuzz
