// The schema classes: member lists, instance defaults, factories and rebuilds.
#include <set>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxTypeTables.h"
#include "tests/datadictionary/AttributeValues.h"
#include "tests/datadictionary/CoreDictionaryTest.h"

namespace ddtest {
namespace {

// Follows the links from the first embedded member, so an index into the vector is a position in
// the class's list, which the tests below rely on when they compare two lists by index. A record
// without members gives an empty vector.
std::vector<const COrbMember*> Chain(const COrbRecordMember* record) {
  std::vector<const COrbMember*> chain;
  for (const COrbMember* member = record->getEmbeddedMembers(); member != nullptr; member = member->getNext())
    chain.push_back(member);
  return chain;
}

TEST_F(CoreDictionaryTest, MemberListsHoldTheBaseMembersThenTheAttributesDownThePath) {
  // The spec's count for the deepest bus, as a check of the table below.
  ASSERT_EQ(AttributesOf(PositionOf(CCfPXIBus)).size(), 24u);
  // Lives across all turns of the class loop. An inherited attribute must have a member object of
  // its own in each class, so a pointer met a second time makes insert answer false and fails the
  // check below.
  std::set<const COrbMember*> seen;
  for (size_t position = 0; position < Classes().size(); ++position) {
    const ClassRow& row = Classes()[position];
    SCOPED_TRACE(row.className);
    const COrbRecordMember* record = metaOf(int(position))->getMembers();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getTag(), uint32_t(row.classID));
    EXPECT_STREQ(record->getName(), row.displayName);

    const std::vector<const COrbMember*> chain = Chain(record);
    const std::vector<AttributeRow> attributes = AttributesOf(int(position));
    // Asserted rather than expected, because the loops below index the chain without a check. For
    // the PXI bus this means 4 + 24 = 28 members.
    ASSERT_EQ(chain.size(), 4 + attributes.size());
    const char* base[] = {"Identity", "Version", "Database Mark", "Reference Count"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_STREQ(chain[i]->getName(), base[i]);
      EXPECT_EQ(chain[i]->getScope(), 1) << "the engine's own members stay hidden";
    }
    for (size_t i = 0; i < attributes.size(); ++i) {
      const AttributeRow& expected = attributes[i];
      const COrbMember* member = chain[4 + i];
      SCOPED_TRACE(expected.name);
      EXPECT_STREQ(member->getName(), expected.name);
      EXPECT_EQ(member->getTag(), expected.tag);
      // The upper half of a tag is the data type: a tag of 0x00050012 would have to report type 5.
      EXPECT_EQ(member->getDataType(), expected.tag >> 16);
      EXPECT_EQ(member->getStorage(), expected.memberStorage);
      EXPECT_EQ(member->getScope(), 0);
      EXPECT_EQ(member->getAspect(), 0);
      // The tag is the attribute's internal ID under the storage's type tables.
      EXPECT_EQ(expected.tag, cfxOrbMakeTypedTag(cfxAttributeTypeToInternalOrbDataType(expected.client),
                                                 cfxMakeInternalAttributeID(expected.index, expected.client)));
      // Bits 13 to 15 of the tag carry the storage code. A lower half of 0x6005, for example,
      // gives 3.
      EXPECT_EQ((expected.tag >> 13) & 7, expected.storageCode);
      EXPECT_TRUE(seen.insert(member).second) << "a member shared with another class";
    }
  }
}

// Each attribute gets a marker before the call, so a default shows only if InitializeInstance
// really writes it, and an attribute without a default shows by keeping its marker.
TEST_F(CoreDictionaryTest, InitializeInstanceSetsTheDefaultsOfTheObjectsOwnClass) {
  for (size_t position = 0; position < Classes().size(); ++position) {
    SCOPED_TRACE(Classes()[position].className);
    TOrbSwizzler<COrbPersist> object = make(int(position));
    TOrbSwizzler<COrbPersist> referenced = make(0);
    const std::vector<AttributeRow> attributes = AttributesOf(int(position));
    for (size_t i = 0; i < attributes.size(); ++i)
      SetValue(object, attributes[i], Marker(attributes[i], i, referenced));
    // The trailing arguments play no part: both forms the storage passes.
    const int32_t result = position % 2 == 0 ? record(int(position))->InitializeInstance(object, 1, 0, nullptr)
                                             : record(int(position))->InitializeInstance(object, 0, -1, nullptr);
    EXPECT_EQ(result, 0);
    for (size_t i = 0; i < attributes.size(); ++i) {
      const AttributeRow& attribute = attributes[i];
      SCOPED_TRACE(attribute.name);
      const Default initial = DefaultIn(int(position), attribute);
      Value expected;
      switch (initial.kind) {
        // Computed from the same attribute, index and referenced object as the marker set above,
        // so equality means the call left the attribute alone.
        case Default::kNotSet: expected = Marker(attribute, i, referenced); break;
        case Default::kNumber: expected = NumberValue(attribute, initial.number); break;
        case Default::kNil: expected = GuidValue(GUID{}); break;
        case Default::kEmpty: expected = EmptyValue(attribute); break;
        // The class of the object being made, even where the attribute is inherited. The next case
        // takes the parent from the same row.
        case Default::kOwnClass: expected = GuidValue(GuidOf(int(position))); break;
        case Default::kParentClass: expected = GuidValue(GuidOf(Classes()[position].parent)); break;
        case Default::kGuid: expected = GuidValue(cfxGuidFromString(initial.guid)); break;
      }
      EXPECT_EQ(GetValue(object, attribute), expected);
    }
  }
}

TEST_F(CoreDictionaryTest, FactoryReplacesTheObjectAReferenceHolds) {
  for (size_t position = 0; position < Classes().size(); ++position) {
    SCOPED_TRACE(Classes()[position].className);
    const OrbFactory factory = metaOf(int(position))->getFactory();
    ASSERT_NE(factory, nullptr);
    COrbSwizzler ref;
    factory(ref);
    ASSERT_TRUE(ref.isSet());
    // A second reference keeps the first object alive through the next factory call. Without it
    // the object could be destroyed and its address used again, and comparing the two pointers
    // would prove nothing.
    TOrbSwizzler<COrbPersistBase> first(static_cast<COrbPersistBase*>(ref.getObject()));
    EXPECT_EQ(first->getUseCount(), 2);
    factory(ref);
    EXPECT_NE(ref.getObject(), first.getObject());
    // The factory dropped the reference that ref held, so the count falls from 2 to 1 and only
    // this test's own reference is left.
    EXPECT_EQ(first->getUseCount(), 1);
    EXPECT_EQ(ref.getObject()->getUseCount(), 1);
    EXPECT_EQ(ref.getObject()->getClassID(), Classes()[position].classID);
  }
}

TEST_F(CoreDictionaryTest, RebuildingAClassMakesAnEqualMemberListUnderTheSameMetaclass) {
  const int position = PositionOf(CCfPXIBus);
  COrbMetaClass* meta = metaOf(position);
  const COrbRecordMember* before = meta->getMembers();
  const size_t registered = RegisteredClassIDs().size();

  ASSERT_EQ(record(position)->InitializeClass(), 0);
  EXPECT_EQ(metaOf(position), meta);
  EXPECT_EQ(RegisteredClassIDs().size(), registered);
  const COrbRecordMember* after = meta->getMembers();
  ASSERT_NE(after, before);
  EXPECT_STREQ(after->getName(), "PXI Bus");
  // The old list is walked after the rebuild, so this test also needs InitializeClass to leave the
  // earlier members readable.
  const std::vector<const COrbMember*> old = Chain(before);
  const std::vector<const COrbMember*> rebuilt = Chain(after);
  ASSERT_EQ(rebuilt.size(), old.size());
  for (size_t i = 0; i < old.size(); ++i) {
    // The member objects must be new ones, while name, tag, offset and storage stay equal,
    // position by position.
    EXPECT_NE(rebuilt[i], old[i]);
    EXPECT_STREQ(rebuilt[i]->getName(), old[i]->getName());
    EXPECT_EQ(rebuilt[i]->getTag(), old[i]->getTag());
    EXPECT_EQ(rebuilt[i]->getOffset(), old[i]->getOffset());
    EXPECT_EQ(rebuilt[i]->getStorage(), old[i]->getStorage());
  }
  // A new object of the class uses the new list.
  EXPECT_EQ(make(position)->getMembers(), after);
}

}  // namespace
}  // namespace ddtest
