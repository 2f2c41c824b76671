// The stream form of a value record: the type as one byte, then the payload in
// the items of IcfxStream.h.
#include <cstring>

#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Common/cfxValueFunctions.h"

// Writes a record to a stream and reads it back, as a type byte followed by the payload in the
// form that type calls for. Both functions switch on the type, so their cases must stay matched: a
// type saved one way and loaded another would shift everything read after it. Loading expects a
// fresh or cleared record, since it zeroes the payload without freeing it. Stream failures are
// passed on unchanged.
HRESULT cfxSaveValue(IcfxOutputStream* stream, const cfxValue* value) {
  if (stream == nullptr || value == nullptr) return E_POINTER;
  const HRESULT result = stream->WriteByte(static_cast<int32_t>(value->type));
  if (FAILED(result)) return result;
  const cfxValue::Payload& p = value->payload;
  switch (value->type) {
    case cfxI32Type: return stream->WriteI32(p.i32);
    case cfxU32Type: return stream->WriteU32(p.u32);
    case cfxF64Type: return stream->WriteF64(p.f64);
    case cfxStringType: return stream->WriteString(p.string);
    // A missing record and a nil id are written alike, so a null reference comes back from
    // cfxLoadValue as a record holding the nil id. GUIDs behave the same way.
    case cfxReferenceType: return stream->WriteGuid(p.reference == nullptr ? kCfxNilID : p.reference->id);
    case cfxGuidType: return stream->WriteGuid(p.guid == nullptr ? kCfxNilID : *p.guid);
    case cfxBlobType: return stream->WriteBlob(cfxHeldCount(p.blob), p.blob.items);
    case cfxI32ArrayType: return stream->WriteI32Array(cfxHeldCount(p.i32Array), p.i32Array.items);
    case cfxU32ArrayType: return stream->WriteU32Array(cfxHeldCount(p.u32Array), p.u32Array.items);
    case cfxF64ArrayType: return stream->WriteF64Array(cfxHeldCount(p.f64Array), p.f64Array.items);
    case cfxStringArrayType: return stream->WriteStringArray(cfxHeldCount(p.stringArray), p.stringArray.items);
    case cfxReferenceArrayType:
      // The marker is passed on directly, because the held count would record a temporary array as
      // an empty one.
      if (p.referenceArray.count == kCfxTemporaryCount) return stream->WriteReferenceArray(kCfxTemporaryCount, nullptr);
      return stream->WriteReferenceArray(cfxHeldCount(p.referenceArray), p.referenceArray.items);
    case cfxGuidArrayType: return stream->WriteGuidArray(cfxHeldCount(p.guidArray), p.guidArray.items);
    default: return S_OK;
  }
}

HRESULT cfxLoadValue(IcfxInputStream* stream, cfxValue* value) {
  static constexpr char kSignature[] = "HRESULT cfxLoadValue(IcfxInputStream*, cfxValue*)";
  if (stream == nullptr || value == nullptr) return E_POINTER;
  cfxValue::Payload& p = value->payload;
  // Comes before the first read, so when the type byte cannot be read the record keeps its old
  // type over an empty payload.
  std::memset(static_cast<void*>(&p), 0, sizeof p);
  int32_t type = 0;
  const HRESULT result = stream->ReadByte(&type);
  if (FAILED(result)) return result;
  // The byte is taken as it is, without a range check; a value that matches no case ends in the
  // default with S_OK and an empty payload.
  value->type = static_cast<cfxAttributeType>(type);
  switch (value->type) {
    case cfxI32Type: return stream->ReadI32(&p.i32);
    case cfxU32Type: return stream->ReadU32(&p.u32);
    case cfxF64Type: return stream->ReadF64(&p.f64);
    case cfxStringType: return stream->ReadString(&p.string);
    case cfxReferenceType:
      p.reference = CFX_TEST_POINT_NT() ? nullptr : cfxAllocElements<cfxReference>(1);
      if (p.reference == nullptr) return cfxOutOfMemory(kSignature);
      // Clears the object pointer and reserved bytes as well as the id, so the record has defined
      // contents even if the read below fails.
      std::memset(static_cast<void*>(p.reference), 0, sizeof *p.reference);
      return stream->ReadReference(p.reference);
    case cfxGuidType:
      p.guid = CFX_TEST_POINT_NT() ? nullptr : cfxAllocElements<GUID>(1);
      if (p.guid == nullptr) return cfxOutOfMemory(kSignature);
      *p.guid = kCfxNilID;
      // The record is attached and already holds the nil id, so a failed read leaves a GUID that
      // can be read and is freed by cfxClearValue.
      return stream->ReadGuid(p.guid);
    // Count and block are filled in place by the stream, and from then on the record owns the
    // block.
    case cfxBlobType: return stream->ReadBlob(&p.blob.count, &p.blob.items);
    case cfxI32ArrayType: return stream->ReadI32Array(&p.i32Array.count, &p.i32Array.items);
    case cfxU32ArrayType: return stream->ReadU32Array(&p.u32Array.count, &p.u32Array.items);
    case cfxF64ArrayType: return stream->ReadF64Array(&p.f64Array.count, &p.f64Array.items);
    case cfxStringArrayType: return stream->ReadStringArray(&p.stringArray.count, &p.stringArray.items);
    case cfxReferenceArrayType: return stream->ReadReferenceArray(&p.referenceArray.count, &p.referenceArray.items);
    case cfxGuidArrayType: return stream->ReadGuidArray(&p.guidArray.count, &p.guidArray.items);
    default: return S_OK;
  }
}
