// The dictionary records and the component-information functions.
#include <cstring>

#include "objectdb/schema/OrbClassIDs.h"
#include "source/Common/cfxGuidText.h"
#include "tests/datadictionary/CoreDictionaryTest.h"

namespace ddtest {
namespace {

// Checks the dictionary's records against the Classes() table, and the library's entry points by
// their results and by what they write. One position selects the same class in the table, the
// records, the metaclasses and the objects made. The entry point tests fill their outputs with
// marker values first, so that a write and an untouched output can be told apart. The identity
// here is expected in the dictionary, the component information and the descriptor alike.
const GUID kCoreDictionary = cfxGuidFromString(L"790f6a90-e0d8-11d3-aa15-005004d131ee");

TEST_F(CoreDictionaryTest, RecordsGiveTheClassesInOrderWithTheirIdentitiesAndMetaclasses) {
  EXPECT_TRUE(SameGuid(*dictionary->dictionaryID, kCoreDictionary));
  for (size_t position = 0; position < Classes().size(); ++position) {
    const ClassRow& row = Classes()[position];
    SCOPED_TRACE(row.className);
    const cfxDictionaryClass* entry = record(int(position));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(SameGuid(*entry->classID, GuidOf(int(position))));
    EXPECT_EQ(entry->orbClassID, row.classID);
    // Compared as pointers: a parent must be the very record of this dictionary, not an equal
    // copy. A negative parent in the table marks a root, whose record has none, although its
    // metaclass still names kOrbPersistClassID as its superclass.
    EXPECT_EQ(entry->parent, row.parent < 0 ? nullptr : record(row.parent));

    COrbMetaClass* meta = metaOf(int(position));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->getID(), row.classID);
    EXPECT_STREQ(meta->getName(), row.displayName);
    EXPECT_EQ(meta->getSuperCount(), 1);
    EXPECT_EQ(meta->getSuperID(0), row.parent < 0 ? kOrbPersistClassID : Classes()[size_t(row.parent)].classID);

    TOrbSwizzler<COrbPersist> object = make(int(position));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->getClassID(), row.classID);
    EXPECT_EQ(object->getMetaClass(), meta);
    EXPECT_EQ(object->getMembers(), meta->getMembers());
  }
  // A null entry follows the last class, so the array can be walked without a count.
  EXPECT_EQ(dictionary->classes[Classes().size()], nullptr);
}

TEST_F(CoreDictionaryTest, ComponentCountIsOne) {
  // A null argument gives E_FAIL here, but E_POINTER from getAsComponent and
  // getDictionaryFunction.
  EXPECT_EQ(library->getComponentInfoCount(nullptr), E_FAIL);
  int32_t count = 7;
  EXPECT_EQ(library->getComponentInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1);
}

TEST_F(CoreDictionaryTest, ComponentInfoAnswersOnlyTheNullPosition) {
  const GUID untouched = {0x5A5A5A5A, 0x5A5A, 0x5A5A, {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}};
  int32_t somewhere = 0;
  struct Case {
    const char* what;
    const void* position;
    bool id, flags, name;
    HRESULT result;
  } cases[] = {
      {"every argument", nullptr, true, true, true, S_OK},
      {"no name", nullptr, true, true, false, S_OK},
      {"another position", &somewhere, true, true, true, E_FAIL},
      {"no id", nullptr, false, true, true, E_FAIL},
      {"no flags", nullptr, true, false, true, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GUID id = untouched;
    int32_t flags = 99;
    wchar_t name[4] = {L'x', L'y', L'z', 0};
    EXPECT_EQ(library->getComponentInfo(c.position, c.id ? &id : nullptr, c.flags ? &flags : nullptr,
                                        c.name ? name : nullptr),
              c.result);
    // A refused call must write nothing, even through the pointers it did get: with "no flags", id
    // keeps its 0x5A bytes and name its 'x'. A missing name is no refusal, so id and flags are
    // still written.
    const bool written = c.result == S_OK;
    EXPECT_TRUE(SameGuid(id, written ? kCoreDictionary : untouched));
    EXPECT_EQ(flags, written ? 0 : 99);
    EXPECT_EQ(name[0], written && c.name ? L'\0' : L'x');
  }
}

TEST_F(CoreDictionaryTest, ComponentDescriptorKeepsTheCallersWords7And10) {
  EXPECT_EQ(library->getAsComponent(nullptr), E_POINTER);
  int32_t words[17];
  for (int32_t& word : words) word = 0x5A5A5A5A;
  ASSERT_EQ(library->getAsComponent(words), S_OK);
  GUID id;
  std::memcpy(&id, &words[2], sizeof id);
  EXPECT_TRUE(SameGuid(id, kCoreDictionary));
  // Words 2 to 5 are copied from the answer, because the GUID comparison has already covered them.
  // Words 7 and 10 must still hold the fill pattern; the others are fixed.
  const int32_t expected[17] = {2, 0, words[2], words[3], words[4], words[5], 0, 0x5A5A5A5A, 0, 0,
                                0x5A5A5A5A, 0, 0, 0, 0, 0, -1};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
}

TEST_F(CoreDictionaryTest, DictionaryRefusesANullArgument) {
  EXPECT_EQ(library->getDictionaryFunction(nullptr), E_POINTER);
}

}  // namespace
}  // namespace ddtest
