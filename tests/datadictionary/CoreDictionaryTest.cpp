#include "tests/datadictionary/CoreDictionaryTest.h"

#include <cstring>

namespace ddtest {

void CoreDictionaryTest::SetUp() {
  library = std::make_unique<DictionaryLibrary>();
  ASSERT_TRUE(library->loaded());
  ASSERT_EQ(library->getDictionary(&dictionary), S_OK);
  ASSERT_NE(dictionary, nullptr);
}

void CoreDictionaryTest::TearDown() {
  if (!library) return;
  // Only the global table, its cache (filled by the lookup here) and the class itself
  // may hold a metaclass now: anything else would outlive the library's code.
  if (library->loaded() && dictionary != nullptr) {
    for (size_t i = 0; i < Classes().size(); ++i) {
      COrbMetaClass* meta = metaOf(int(i));
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(meta->getUseCount(), 3) << Classes()[i].className;
    }
  }
  library.reset();
  EXPECT_FALSE(LibraryMapped());
  EXPECT_FALSE(AnyCoreClass(RegisteredClassIDs()));
  EXPECT_FALSE(AnyCoreMemberList(RegisteredMemberLists()));
}

COrbMetaClass* CoreDictionaryTest::metaOf(int position) {
  return COrbMetaClassBase::FindByID(Classes()[size_t(position)].classID);
}

TOrbSwizzler<COrbPersist> CoreDictionaryTest::make(int position) {
  COrbSwizzler ref;
  COrbPersistBase::GetByClassID(ref, Classes()[size_t(position)].classID, nullptr);
  return TOrbSwizzler<COrbPersist>(static_cast<COrbPersist*>(ref.getObject()));
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace ddtest
