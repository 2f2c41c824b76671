/*
 * Carries attribute values between core objects and a comparable Value, with the data type in the
 * attribute's tag choosing the engine type. SetValue writes a Value and GetValue reads one back.
 * Comparison covers kind, number, bytes and target together, so an expected Value must fill the
 * same fields that GetValue fills. A data type without a case adds a test failure in both of them,
 * while Marker just returns a default Value.
 */
#include "tests/datadictionary/AttributeValues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbTypes.h"

namespace ddtest {

namespace {

// The data type is the upper 16 bits of the tag: 0x00030007 gives 3.
uint16_t DataType(const AttributeRow& attribute) { return uint16_t(attribute.tag >> 16); }

// Makes one wide character of each byte, without decoding UTF-8; GetValue narrows one for one in
// the same way.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

Value MakeValue(Value::Kind kind, int64_t number, std::string bytes, const COrbPersistBase* target) {
  Value value;
  value.kind = kind;
  value.number = number;
  value.bytes = std::move(bytes);
  value.target = target;
  return value;
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  // Indexed by kind, so the order must follow Value::Kind.
  static const char* kinds[] = {"number", "guid", "bytes", "text", "reference"};
  out << kinds[value.kind] << " " << value.number << " [";
  // Bytes print as decimal numbers, so the text "ab" shows as [ 97 98 ]; unsigned char keeps high
  // bytes from printing as negative.
  for (unsigned char c : value.bytes) out << ' ' << unsigned(c);
  return out << " ] " << value.target;
}

bool SetValue(COrbPersistBase* object, const AttributeRow& attribute, const Value& value) {
  // The attribute alone picks the case; value.kind is not looked at.
  switch (DataType(attribute)) {
    case kOrbULongDataType: {
      const uint32_t number = uint32_t(value.number);
      return object->setValue(attribute.tag, kOrbULongType, &number);
    }
    case kOrbLongDataType: {
      const int32_t number = int32_t(value.number);
      return object->setValue(attribute.tag, kOrbLongType, &number);
    }
    case kOrbGuidDataType: {
      EOrbGuid guid;
      // Needs a whole GUID in value.bytes, as GuidValue and Marker supply.
      std::memcpy(guid.fBytes, value.bytes.data(), sizeof guid.fBytes);
      return object->setValue(attribute.tag, kOrbGuidType, &guid);
    }
    case kOrbBlobUnicodeDataType: {
      EOrbUnicode text;
      text.setText(Widen(value.bytes).c_str());
      const EOrbBlob* slot = &text;  // blob values pass as slots holding the blob's address
      return object->setValue(attribute.tag, kOrbBlobType, &slot);
    }
    case kOrbBlobDataType: {
      EOrbBlob blob;
      blob.createBlob(value.bytes.data(), int32_t(value.bytes.size()));
      const EOrbBlob* slot = &blob;
      return object->setValue(attribute.tag, kOrbBlobType, &slot);
    }
    case kOrbIDSwizzlerDataType: {
      // The reference is built from target alone; the ID in value.number is not used.
      COrbIDSwizzler reference(const_cast<COrbPersistBase*>(value.target));
      return object->setValue(attribute.tag, kOrbIDSwizzlerType, &reference);
    }
    default:
      ADD_FAILURE() << "no test value for data type " << std::hex << DataType(attribute);
      return false;
  }
}

Value GetValue(COrbPersistBase* object, const AttributeRow& attribute) {
  Value value;
  switch (DataType(attribute)) {
    case kOrbULongDataType: {
      uint32_t number = 0;
      EXPECT_TRUE(object->getValue(attribute.tag, kOrbULongType, &number));
      // Widened without a sign: 0xFFFFFFFF becomes 4294967295, so an expected value of -1 would
      // not match.
      value.number = number;
      break;
    }
    case kOrbLongDataType: {
      int32_t number = 0;
      EXPECT_TRUE(object->getValue(attribute.tag, kOrbLongType, &number));
      value.number = number;
      break;
    }
    case kOrbGuidDataType: {
      EOrbGuid guid;
      EXPECT_TRUE(object->getValue(attribute.tag, kOrbGuidType, &guid));
      value.kind = Value::kGuid;
      value.bytes.assign(reinterpret_cast<const char*>(guid.fBytes), sizeof guid.fBytes);
      break;
    }
    case kOrbBlobUnicodeDataType: {
      auto* text = static_cast<EOrbUnicode*>(object->getValuePtr(attribute.tag, kOrbBlobUnicodeType));
      value.kind = Value::kText;
      for (wchar_t c : text->text()) value.bytes += char(c);
      break;
    }
    case kOrbBlobDataType: {
      auto* blob = static_cast<EOrbBlob*>(object->getValuePtr(attribute.tag, kOrbBlobType));
      value.kind = Value::kBytes;
      // A null blob leaves bytes empty, which makes the result equal to EmptyValue for this
      // attribute.
      if (const void* bytes = blob->getBlob())
        value.bytes.assign(static_cast<const char*>(bytes), size_t(blob->getLength()));
      break;
    }
    case kOrbIDSwizzlerDataType: {
      auto* reference = static_cast<COrbIDSwizzler*>(object->getValuePtr(attribute.tag, kOrbIDSwizzlerType));
      value.kind = Value::kReference;
      // The ID and the loaded object's address are both compared, so two references with one ID
      // differ if only one of them has its object.
      value.number = reference->getTargetID();
      value.target = reference->getObject();
      break;
    }
    default: ADD_FAILURE() << "no test value for data type " << std::hex << DataType(attribute);
  }
  return value;
}

Value NumberValue(const AttributeRow&, int64_t number) { return MakeValue(Value::kNumber, number); }

Value GuidValue(const GUID& guid) {
  // Takes the bytes as they lie in memory, not in printed order: on a little-endian machine a
  // first field of 0x01020304 starts 04 03 02 01.
  return MakeValue(Value::kGuid, 0, std::string(reinterpret_cast<const char*>(&guid), sizeof guid));
}

Value EmptyValue(const AttributeRow& attribute) {
  // The kind matters even with no bytes, since an empty text and an empty blob compare unequal.
  return MakeValue(DataType(attribute) == kOrbBlobUnicodeDataType ? Value::kText : Value::kBytes);
}

Value Marker(const AttributeRow& attribute, size_t seed, const COrbPersistBase* target) {
  const int64_t n = int64_t(seed);
  switch (DataType(attribute)) {
    // Seed 5 gives 0xDEAD0005; the sum must stay within 32 bits to read back equal.
    case kOrbULongDataType: return MakeValue(Value::kNumber, 0xDEAD0000 + n);
    case kOrbLongDataType: return MakeValue(Value::kNumber, -1000 - n);
    case kOrbGuidDataType: {
      std::string bytes(16, char(0xA5));
      // The seed's low 16 bits go into the first two bytes: 0x0102 gives 02 01 and then fourteen
      // A5, so seeds below 65536 stay distinct.
      bytes[0] = char(seed);
      bytes[1] = char(seed >> 8);
      return MakeValue(Value::kGuid, 0, bytes);
    }
    case kOrbBlobUnicodeDataType: return MakeValue(Value::kText, 0, "text " + std::to_string(seed));
    case kOrbBlobDataType: return MakeValue(Value::kBytes, 0, "blob " + std::to_string(seed));
    case kOrbIDSwizzlerDataType:
      // The seed plays no part here: references differ only by target, and a null one gives ID 0.
      return MakeValue(Value::kReference, target != nullptr ? target->getID() : 0, {}, target);
    default: return Value();
  }
}

}  // namespace ddtest
