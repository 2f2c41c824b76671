#pragma once
// A test with the core dictionary loaded for its length. Unloading it at the end
// checks every time that the library leaves nothing behind: its file is no longer
// mapped, and neither its metaclasses nor its member lists are in the engine.
#include <gtest/gtest.h>

#include <memory>

#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/datadictionary/CoreSchema.h"
#include "tests/datadictionary/DictionaryLibrary.h"

namespace ddtest {

class CoreDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const cfxDictionaryClass* record(int position) const { return dictionary->classes[position]; }
  // The global metaclass of the class at position.
  static COrbMetaClass* metaOf(int position);
  // A new object of the class at position, made by its metaclass's factory.
  static TOrbSwizzler<COrbPersist> make(int position);

  std::unique_ptr<DictionaryLibrary> library;
  const cfxDataDictionary* dictionary = nullptr;
};

bool SameGuid(const GUID& a, const GUID& b);

}  // namespace ddtest
