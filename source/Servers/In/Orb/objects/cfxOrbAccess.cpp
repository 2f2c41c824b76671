/*
 * Turns one stored attribute of a record into a typed value on an object-buffer stream.
 * SaveMemberValue picks the type byte, sends it, then lets WriteValue read the payload in the
 * member's own type; references and Blob members have writers of their own. Inside, an unanswered
 * read travels as ReadFailure and engine errors as thrown int32_t codes, and both become HRESULTs
 * in SaveMemberValue. The remaining functions translate engine types, flags, names and error codes
 * for the object model.
 */
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/cfxOrbArray.h"
#include "support/Tracer.h"

uint32_t cfxOrbMemberTypeToValueType(uint8_t baseType, uint32_t tag) noexcept {
  switch (baseType) {
    case kOrbIDSwizzlerType: return cfxReferenceType;
    case kOrbULongType: return cfxU32Type;
    case kOrbLongType: return cfxI32Type;
    case kOrbDoubleType: return cfxF64Type;
    case kOrbBlobUnicodeType: return cfxStringType;
    case kOrbGuidType: return cfxGuidType;
    case kOrbSetType: return cfxReferenceArrayType;
    case kOrbBlobType: {
      static constexpr uint32_t kByCode[8] = {cfxBlobType,        cfxI32ArrayType,  cfxU32ArrayType,
                                              cfxF64ArrayType,    cfxStringArrayType, cfxGuidArrayType,
                                              cfxReferenceArrayType, cfxUnspecifiedType};
      // The storage code is masked to three bits, so the index stays within the eight entries. A
      // tag ending in 0x6001 gives 0x6001 >> 13 = 3, hence cfxF64ArrayType.
      return kByCode[cfxOrbStorageCode(tag)];
    }
    default: return cfxUnspecifiedType;
  }
}

uint32_t cfxOrbMemberFlags(uint32_t instanceFlags) noexcept { return instanceFlags == 1 ? 0 : 1; }

wchar_t* cfxOrbMemberNameToWide(wchar_t destination[256], const char* name) noexcept {
  destination[0] = L'\0';
  if (name == nullptr) return destination;
  const size_t narrow = std::strlen(name);
  // One wide character per byte is enough room, since a multibyte conversion yields at most one
  // for each byte; the extra one takes the terminator.
  wchar_t* wide = static_cast<wchar_t*>(std::malloc((narrow + 1) * sizeof(wchar_t)));
  if (wide == nullptr) return destination;
  std::mbstate_t state{};
  const char* source = name;
  const size_t converted = std::mbsrtowcs(wide, &source, narrow + 1, &state);
  // A name that is not whole in the locale's encoding gives no name at all.
  if (converted != static_cast<size_t>(-1) && converted == narrow) {
    // The terminator needs the last of the 256 places: a 300-character name keeps characters 0 to
    // 254 and ends at index 255.
    const size_t kept = converted < 255 ? converted : 255;
    std::wmemcpy(destination, wide, kept);
    destination[kept] = L'\0';
  }
  std::free(wide);
  return destination;
}

bool cfxOrbIsSystemMember(const COrbMember* member) noexcept { return member->getScope() == 1; }

namespace {

// Stands for a reference that is set but whose target cannot be had, so that readers can tell it
// from an empty one.
constexpr GUID kAllOnesGuid = {0xFFFFFFFFu, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Engine errors leave this function only as CFX_E_DATABASE.
class ReadFailure {};

// Throwing instead of returning a status lets WriteValue use the result directly as a stream
// argument. T must be the in-memory form of type, because the record fills it through an untyped
// pointer.
template <class T>
T Read(COrbPersistBase* record, uint32_t tag, uint8_t type) {
  T value{};
  if (!record->getValue(tag, type, &value)) throw ReadFailure();
  return value;
}

GUID ToGuid(const EOrbGuid& stored) {
  GUID guid;
  // The copy takes the stored bytes in their order, without conversion; equal sizes keep it from
  // cutting or overrunning either side.
  static_assert(sizeof guid == sizeof stored.fBytes);
  std::memcpy(&guid, stored.fBytes, sizeof guid);
  return guid;
}

// An empty reference goes out as the value-initialised cfxReference, one whose target is missing
// as all ones, and any other as the target's own Identifier. Only the last case reads the target
// record.
HRESULT WriteReference(COrbPersistBase* record, uint32_t tag, IcfxOutputStream* stream) {
  auto* reference = static_cast<COrbIDSwizzler*>(record->getValuePtr(tag, kOrbIDSwizzlerType));
  if (reference == nullptr) throw ReadFailure();
  cfxReference out{};
  if (!reference->isEmpty()) {
    COrbPersistBase* target = reference->get();
    if (target == nullptr) {
      out.id = kAllOnesGuid;
    } else {
      EOrbGuid identifier;
      if (!target->getValue(kOrbIdentifierTag, kOrbGuidType, &identifier)) return E_FAIL;
      out.id = ToGuid(identifier);
    }
  }
  return stream->WriteReference(out);
}

HRESULT WriteValue(COrbPersistBase* record, COrbMember* member, IcfxOutputStream* stream) {
  const uint32_t tag = member->getTag();
  switch (member->getType()) {
    case kOrbLongType: return stream->WriteI32(Read<int32_t>(record, tag, kOrbLongType));
    case kOrbULongType: return stream->WriteU32(Read<uint32_t>(record, tag, kOrbULongType));
    case kOrbDoubleType: return stream->WriteF64(Read<double>(record, tag, kOrbDoubleType));
    case kOrbBlobUnicodeType: {
      auto* text = static_cast<EOrbUnicode*>(record->getValuePtr(tag, kOrbBlobUnicodeType));
      if (text == nullptr) throw ReadFailure();
      // The stream is handed a copy, not a pointer into the record's text. If the copy cannot be
      // allocated, the last handler of SaveMemberValue answers CFX_E_DATABASE.
      const std::wstring copy(text->text());
      return stream->WriteString(copy.c_str());
    }
    case kOrbIDSwizzlerType: return WriteReference(record, tag, stream);
    case kOrbGuidType: return stream->WriteGuid(ToGuid(Read<EOrbGuid>(record, tag, kOrbGuidType)));
    // Only kOrbBlobType arrives here, because SaveMemberValue has already turned away the types
    // for which TypeByte has no answer.
    default: return SaveMemberValueBlobType(record, member, stream);
  }
}

// Must stay in step with WriteValue: the byte chosen here tells the reader which payload follows.
// A type added to one switch only would either be refused or be sent under the wrong byte.
uint8_t TypeByte(COrbMember* member) {
  switch (member->getType()) {
    case kOrbLongType: return cfxI32Type;
    case kOrbULongType: return cfxU32Type;
    case kOrbDoubleType: return cfxF64Type;
    case kOrbBlobUnicodeType: return cfxStringType;
    case kOrbIDSwizzlerType: return cfxReferenceType;
    case kOrbGuidType: return cfxGuidType;
    case kOrbBlobType: return uint8_t(cfxOrbMemberTypeToValueType(kOrbBlobType, member->getTag()));
    default: return cfxUnspecifiedType;
  }
}

void TraceBadData(COrbPersistBase* record, COrbMember* member) noexcept {
  if ((cfTraceGetFlags() & kCfTraceFailure) == 0) return;
  const char* className = "";
  // Asking for the metaclass may throw, and this function is noexcept and runs inside a handler;
  // an escaping exception would end the process. The line is then traced with an empty class name.
  try {
    if (COrbMetaClass* meta = record->getMetaClass()) className = meta->getName();
  } catch (...) {
  }
  char line[512];
  std::snprintf(line, sizeof line, "*** Cannot read bad data for data member '%s' of object '%s' ***",
                member->getName() != nullptr ? member->getName() : "", className != nullptr ? className : "");
  cfTraceMessage(' ', line, false);
}

}  // namespace

HRESULT SaveMemberValue(COrbPersistBase* record, COrbMember* member, IcfxOutputStream* stream) noexcept {
  const uint8_t type = TypeByte(member);
  // Refused before anything is written, so the stream is unchanged. Blob members with storage code
  // 7 end here too.
  if (type == cfxUnspecifiedType) return E_FAIL;
  // The type byte goes out before the value is read, so a later failure leaves it in the stream
  // without a whole payload.
  const HRESULT written = stream->WriteByte(type);
  if (FAILED(written)) return written;
  try {
    return WriteValue(record, member, stream);
  } catch (const ReadFailure&) {
    return E_FAIL;
  } catch (int32_t) {
    TraceBadData(record, member);
    return CFX_E_DATABASE;
  } catch (...) {
    TraceBadData(record, member);
    return CFX_E_DATABASE;
  }
}

HRESULT SaveMemberValueBlobType(COrbPersistBase* record, COrbMember* member, IcfxOutputStream* stream) {
  const uint32_t tag = member->getTag();
  EOrbBlob* blob = nullptr;
  if (!record->getValue(tag, kOrbBlobType, &blob) || blob == nullptr) return E_FAIL;
  const uint32_t length = uint32_t(blob->getLength() > 0 ? blob->getLength() : 0);
  const void* read = nullptr;
  // An empty blob passes with null bytes and length 0, so each case below writes an empty array
  // for it.
  if (const HRESULT readable = cfxBlobBytes(*blob, &read); FAILED(readable)) {
    TraceBadData(record, member);
    return readable;
  }
  const auto* bytes = static_cast<const unsigned char*>(read);
  switch (cfxOrbStorageCode(tag)) {
    case 0: return stream->WriteBlob(length, bytes);
    // The division drops trailing bytes that fill no element: 10 bytes give 2 integers. The stream
    // reads straight from the blob's bytes, with no copy between.
    case 1: return stream->WriteI32Array(length / 4, reinterpret_cast<const int32_t*>(bytes));
    case 2: return stream->WriteU32Array(length / 4, reinterpret_cast<const uint32_t*>(bytes));
    case 3: return stream->WriteF64Array(length / 8, reinterpret_cast<const double*>(bytes));
    case 5: return stream->WriteGuidArray(length / 16, reinterpret_cast<const GUID*>(bytes));
    // The object IDs are not read; the null pointer means that the count 0xFFFFFFFF is a mark and
    // no number of items.
    case 6: return stream->WriteReferenceArray(length != 0 ? 0xFFFFFFFFu : 0u, nullptr);
    case 4: {
      const uint32_t count = cfxBlobCount(*blob, 0);
      // Unreadable bytes were answered above, so 0 here means that no string is ended by a zero
      // character, even if the blob holds characters.
      if (count == 0) return stream->WriteStringArray(0, nullptr);
      if (CFX_TEST_POINT_NT())
        return cfxOutOfMemory("HRESULT SaveMemberValueBlobType(COrbPersist*, COrbMember*, IcfxOutputStream*)");
      auto** strings = static_cast<wchar_t**>(cfxAlloc(int32_t(count * sizeof(wchar_t*))));
      if (strings == nullptr)
        return cfxOutOfMemory("HRESULT SaveMemberValueBlobType(COrbPersist*, COrbMember*, IcfxOutputStream*)");
      uint32_t filled = 0;
      HRESULT result = cfxBlobToArray<wchar_t*>(*blob, count, strings, filled);
      if (SUCCEEDED(result)) result = stream->WriteStringArray(filled, strings);
      // A failed conversion leaves filled at 0 and has freed its own copies, so this loop frees
      // just the strings that were handed out. The pointer array is freed either way.
      for (uint32_t i = 0; i < filled; ++i) cfxFree(strings[i]);
      cfxFree(strings);
      return result;
    }
    default: return E_FAIL;
  }
}

// cfxOrbWriteAttribute sends the codes it catches from a change's Write and Undo through here.
HRESULT cfxOrbEngineFailure(int32_t code, const char* signature) noexcept {
  if (code == kOrbErrNoMemory) return cfxOutOfMemory(signature);
  return CFX_E_DATABASE;
}
