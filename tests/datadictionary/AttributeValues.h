#pragma once
// Reading and writing the attributes of a core object through the engine's access
// by tag, as values the tests can compare and print.
#include <cstdint>
#include <ostream>
#include <string>

#include "objectdb/schema/OrbPersist.h"
#include "tests/datadictionary/CoreSchema.h"

namespace ddtest {

struct Value {
  enum Kind { kNumber, kGuid, kBytes, kText, kReference } kind = kNumber;
  int64_t number = 0;                       // a 32-bit value; a reference's target ID
  std::string bytes;                        // GUID or blob bytes; a text, narrowed
  const COrbPersistBase* target = nullptr;  // a reference's loaded target
  bool operator==(const Value&) const = default;
};
Value MakeValue(Value::Kind kind, int64_t number = 0, std::string bytes = {},
                const COrbPersistBase* target = nullptr);
std::ostream& operator<<(std::ostream& out, const Value& value);

// Sets the attribute (by its member's setter); false when the member refuses.
bool SetValue(COrbPersistBase* object, const AttributeRow& attribute, const Value& value);
Value GetValue(COrbPersistBase* object, const AttributeRow& attribute);

Value NumberValue(const AttributeRow& attribute, int64_t number);
Value GuidValue(const GUID& guid);
Value EmptyValue(const AttributeRow& attribute);
// A value of the attribute's type unlike any default, distinct for each seed; a
// reference refers to target.
Value Marker(const AttributeRow& attribute, size_t seed, const COrbPersistBase* target);

}  // namespace ddtest
