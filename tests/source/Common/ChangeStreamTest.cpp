// The stream form of change records and lists: the exact bytes of a list with
// one record of each kind, round trips, the cookie patch, and the streams a
// reader must refuse at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "tests/source/Common/ChangeListSummary.h"
#include "tests/source/Common/StreamBytes.h"

namespace {

using cfxtest::Bytes;
using cfxtest::Describe;
using cfxtest::Hex;
using cfxtest::Letter;
using cfxtest::ListHolder;
using cfxtest::Log;
using cfxtest::Objects;
using cfxtest::Saved;

// Letter('X') as it travels: Data1 (4 bytes), Data2, Data3, Data4.
std::string G(char letter) {
  // Two hex digits of the letter's code fill the first byte and the rest is zero: 'A' is 0x41 and
  // gives 41000000, which is Data1 = 0x41 with its low byte first. G(0) therefore gives the nil
  // ID. The first digit is made a string because adding two chars would be integer addition.
  static const char kDigits[] = "0123456789abcdef";
  return std::string(1, kDigits[letter >> 4]) + kDigits[letter & 15] + "000000 0000 0000 0000000000000000 ";
}

// A list with one record of each kind, and its bytes.
struct EveryKind {
  // Members are destroyed in reverse order, so the objects outlive both lists whose records name
  // them.
  Objects objects;
  ListHolder list{8, Letter('S'), L"cfx"};
  // Kept as a member so that a test can still change this list after the composite has taken it.
  ListHolder nested{7, Letter('N'), L"n"};
  EveryKind() {
    list->SetCookie(0x11223344);
    list->SetGroupName(L"grp");
    list->AppendAddObject(objects['A'], 1);
    const cfxChildPathEntry path[] = {{0x00010002, -1}};
    list->AppendAddChildObject(objects['P'], objects['B'], 1, path);
    const CcfxValue one(1), two(2);
    // Both an old and a new value go in, but only the new one is in the expected bytes. A reader
    // cannot get the old value back from the stream.
    list->AppendModifyObject(objects['C'], 0x00010005, &one, &two, 0);
    list->AppendRemoveObjectID(Letter('D'), Letter('E'));
    nested->AppendAddObject(objects['F'], 0);
    list->AppendChanges(nested.get());
  }
  static std::string Expected() {
    // Words travel low byte first, so the cookie 0x11223344 reads 44332211, and text is a
    // character count followed by two bytes per character. After the header come five blocks in
    // fixed order, each opened by its record count, and each record opened by its kind. The nested
    // list repeats the whole layout, down to its own four empty blocks.
    return "01000000 44332211 03000000 6700 7200 7000"      // version, cookie, group name "grp"
           "08000000 " + G('S') + "03000000 6300 6600 7800"  // source kind, ID, name "cfx"
           "01000000 00000000 " + G('A') + G('A') + "01000000"  // adds: kind 0, class, object, flag
           "01000000 01000000 " + G('P') + G('B') +           // add-children: kind 1, parent, child,
           "01000000 02000100 ffffffff"                       //   one path entry
           "01000000 03000000 " + G('C') + G('C') +           // modifies: kind 3, object, class,
           "00000000 ffffffff 00000000 01000000"              //   result, failed index, silent, n,
           "05000100 01 02000000"                             //   attribute, i32 value 2
           "01000000 02000000 " + G('D') + G('E') + "00000000"  // removes: kind 2, object, class, result
           "01000000 04000000"                                // composites: kind 4 and a nested list:
           "01000000 00000000 00000000 07000000 " + G('N') + "01000000 6e00"
           "01000000 00000000 " + G('F') + G('F') + "00000000"
           "00000000 00000000 00000000 00000000";
  }
};

// Returns the result of Load and leaves in the list whatever was read, so callers can also look at
// what a failed load kept.
HRESULT LoadInto(CcfxChangeList& list, const std::vector<unsigned char>& bytes) {
  CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
  return list.Load(&in);
}

TEST(ChangeListStream, ARecordOfEachKindSavesToTheseBytes) {
  EveryKind every;
  // Starts as a failure, so the check for S_OK passes only if Saved really stores a result here.
  HRESULT result = E_FAIL;
  const auto bytes = Saved(*every.list, &result);
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(Hex(bytes), Hex(EveryKind::Expected()));
}

TEST(ChangeListStream, SaveLoadSaveGivesTheSameBytesAndTheSameRecords) {
  EveryKind every;
  const auto bytes = Saved(*every.list);
  // Kind 0, the nil ID and no name all differ from the saved list, so the source checks below pass
  // only if Load replaces them.
  ListHolder loaded(0, kCfxNilID, nullptr);
  ASSERT_EQ(LoadInto(*loaded, bytes), S_OK);
  // Equal bytes show that nothing the stream carries is lost in loading. In the description below,
  // 65541 is the attribute 0x00010005 in decimal.
  EXPECT_EQ(Hex(Saved(*loaded)), Hex(bytes));
  // Records come back without objects and modifications without old values.
  EXPECT_EQ(Describe(*loaded),
            "add[A flag] child[P>B/1] mod[C{65541:->2}] rem[D/E=0] comp[(add[F] child[] mod[] rem[])]");
  EXPECT_EQ(loaded->Adds().begin()->second->GetObject(), nullptr);
  Log log;
  // The stream carried no old value for the modification, yet this observer reads one, so delivery
  // has to supply an entry for each attribute before it calls the observer.
  cfxtest::RecordingObserver observer(log);  // reads one old value per attribute
  EXPECT_EQ(loaded->DeliverChanges(&observer), S_OK);
  EXPECT_EQ(log.size(), 8u);
  cfxChangeSource source{};
  loaded->GetInfo(&source);
  EXPECT_EQ(source.kind, 8u);
  EXPECT_EQ(std::wstring(source.name), L"cfx");
  uint32_t cookie = 0;
  loaded->GetCookie(&cookie);
  EXPECT_EQ(cookie, 0x11223344u);
}

TEST(ChangeListStream, AnEmptyListWritesNothingAndAnEmptiedCompositeIsLeftOut) {
  ListHolder list;
  HRESULT result = E_FAIL;
  // S_FALSE with no bytes is how an empty list differs from a saved one. Such output cannot be
  // loaded again: a stream of size 0 is refused, as the test of cut streams shows.
  EXPECT_TRUE(Saved(*list, &result).empty());
  EXPECT_EQ(result, S_FALSE);

  EveryKind every;
  every.nested->Clear();  // shared with the composite, emptied after it was appended
  const auto bytes = Saved(*every.list);
  std::string expected = Hex(EveryKind::Expected());
  // Cuts the expected text where the composite block begins and puts a count of 0 there instead of
  // 1. The count must cover the records written, not those held, or a reader would look for a
  // record that is not in the stream. The pattern runs on to the nested source kind 7, which marks
  // the place.
  expected = expected.substr(0, expected.find(Hex("01000000 04000000 01000000 00000000 00000000 07000000"))) +
             "00000000";
  EXPECT_EQ(Hex(bytes), expected);
  ListHolder loaded;
  EXPECT_EQ(LoadInto(*loaded, bytes), S_OK);
}

TEST(ChangeListStream, TheCookiePatchChangesBytesFourToSevenOnly) {
  EveryKind every;
  auto bytes = Saved(*every.list);
  const auto before = bytes;
  // The patch function takes 32-bit words, so the bytes are copied into word storage with the size
  // rounded up: 5 bytes would need (5 + 3) / 4 = 2 words. Only the original byte count is copied
  // back.
  std::vector<uint32_t> words((bytes.size() + 3) / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  EXPECT_EQ(cfxSetChangeListBufferCookie(words.data(), 0xA1B2C3D4), S_OK);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    if (i < 4 || i > 7) {
      EXPECT_EQ(bytes[i], before[i]) << "byte " << i;
    }
  EXPECT_EQ(Hex(bytes.data() + 4, 4), "d4c3b2a1");

  // The first word is 0 where a list has its version 1, so the patch is refused and the second
  // word keeps its 5.
  uint32_t notAList[2] = {0, 5};
  EXPECT_EQ(cfxSetChangeListBufferCookie(notAList, 7), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(notAList[1], 5u);
  EXPECT_EQ(cfxSetChangeListBufferCookie(nullptr, 7), E_POINTER);
}

// The list header of a test stream (no group name, source kind 8, nil ID, no
// name), then the given blocks.
std::string Header() { return "01000000 00000000 00000000 08000000 " + G(0) + "00000000 "; }
// One add record with its kind word, class, object and a clear flag, but without a block count, so
// each case can put a true or a false count before it.
const std::string kAddA = "00000000 " + G('A') + G('A') + "00000000 ";

// Depth counts lists, not wrappings: Nested(1) is a plain list with one add, and Nested(3) wraps
// that twice. The inner text can simply go last because the composite block ends a list.
std::string Nested(int depth) {
  std::string text = Header() + "01000000 " + kAddA + "00000000 00000000 00000000 00000000";
  for (int i = 1; i < depth; ++i) text = Header() + "00000000 00000000 00000000 00000000 01000000 04000000 " + text;
  return text;
}

TEST(ChangeListStream, ReadsWhatItMustAndRefusesTheRestAtOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT result;
    // What the list holds after Load, also after a failure, since records read before the bad spot
    // stay. An empty text means the contents are not compared.
    std::string kept;
  };
  const std::string emptyBlocks = "00000000 00000000 00000000 00000000";
  // A known kind in the wrong block is refused with CFX_E_INVALIDOBJECT, while an unknown kind is
  // skipped. Skipping takes one word and uses up one of the count: with a count of 2, the 7 is the
  // first record and the add after it the second. A count beyond the data ends in E_FAIL, and a
  // record whose own entries run out is still kept, with none of them, as in P>B/0.
  const Case cases[] = {
      {"one add", Header() + "01000000 " + kAddA + emptyBlocks, S_OK, "add[A] child[] mod[] rem[]"},
      {"version 2", "02000000 00000000", CFX_E_INVALIDOBJECT, "add[] child[] mod[] rem[]"},
      {"an unknown kind takes its word only", Header() + "02000000 07000000 " + kAddA + emptyBlocks, S_OK,
       "add[A] child[] mod[] rem[]"},
      {"the later of one key stays",
       Header() + "02000000 00000000 " + G('A') + G('A') + "01000000 " + kAddA + emptyBlocks, S_OK,
       "add[A] child[] mod[] rem[]"},
      {"a modify record in the adds block",
       Header() + "01000000 03000000 " + G('C') + G('C') + "00000000 ffffffff 00000000 00000000" + emptyBlocks,
       CFX_E_INVALIDOBJECT, "add[] child[] mod[] rem[]"},
      {"an add record in the composite block", Header() + emptyBlocks + "01000000 " + kAddA, CFX_E_INVALIDOBJECT,
       "add[] child[] mod[] rem[]"},
      {"a composite record in the removes block",
       Header() + "00000000 00000000 00000000 01000000 04000000 " + Nested(1) + "00000000", CFX_E_INVALIDOBJECT,
       "add[] child[] mod[] rem[]"},
      {"over-counted records", Header() + "ffffffff " + kAddA, E_FAIL, "add[A] child[] mod[] rem[]"},
      {"over-counted path entries", Header() + "00000000 01000000 01000000 " + G('P') + G('B') + "ffffffff 05000000",
       E_FAIL, "add[] child[P>B/0] mod[] rem[]"},
      {"over-counted attributes",
       Header() + "00000000 00000000 01000000 03000000 " + G('C') + G('C') + "00000000 ffffffff 00000000 ffffffff",
       E_FAIL, "add[] child[] mod[C{}] rem[]"},
      {"nested as deep as allowed", Nested(CcfxChangeList::kMaxNesting), S_OK, ""},
      {"nested one deeper", Nested(CcfxChangeList::kMaxNesting + 1), CFX_E_INVALIDOBJECT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each case, so the description shows nothing left from an earlier one.
    ListHolder list;
    EXPECT_EQ(LoadInto(*list, Bytes(c.bytes)), c.result);
    if (!c.kept.empty()) {
      EXPECT_EQ(Describe(*list), c.kept);
    }
  }
}

TEST(ChangeListStream, EveryCutOfAValidStreamIsRefused) {
  EveryKind every;
  const auto bytes = Saved(*every.list);
  // Runs from the empty stream to one byte short of the whole, so cuts fall inside words as well
  // as between records and blocks.
  for (size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    ListHolder list;
    const std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    // FAILED is false for S_FALSE, so a partial read reported that way would not pass.
    EXPECT_TRUE(FAILED(LoadInto(*list, cut)));
  }
}

TEST(ChangeListStream, ASourceNameReadIsCutToFifteenCharacters) {
  // The length word 0x14 announces 20 characters. All 20 must be read past even though 15 are
  // kept, or the last five would be taken for block counts and the load would not end in S_OK.
  std::string name = "14000000";
  for (int i = 0; i < 20; ++i) name += "6100";
  ListHolder list;
  EXPECT_EQ(LoadInto(*list, Bytes("01000000 00000000 00000000 08000000 " + G(0) + name +
                                  "00000000 00000000 00000000 00000000 00000000")),
            S_OK);
  cfxChangeSource source{};
  list->GetInfo(&source);
  // Building the string stops at a terminator, so this also needs the shortened name to have one.
  EXPECT_EQ(std::wstring(source.name), std::wstring(15, L'a'));
}

// The records one at a time: what a record read from a stream reports.
TEST(ChangeRecords, ARemoveReadFromAStreamNotifiesByItsResult) {
  struct Case {
    const char* name;
    const char* result;  // the i32 result word
    bool byID;
    HRESULT notified;
    Log log;
  };
  // A result of S_FALSE marks a removal that is reported by ID, and only to a sink that accepts
  // IDs. S_OK calls for an object, which a record from a stream lacks, so nothing is sent. The
  // word 05400080 is 0x80004005, a failure, and makes Notify itself answer S_FALSE.
  const Case cases[] = {
      {"S_FALSE to a sink by ID", "01000000", true, S_OK, {"RemoveByID D E"}},
      {"S_FALSE to a plain sink", "01000000", false, S_OK, {}},
      {"S_OK without an object", "00000000", true, S_OK, {}},
      {"a failure", "05400080", true, S_FALSE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CcfxRemoveObjectChange record;
    // There is no kind word here: Load of a single record starts after it, because the kind must
    // be known before the record type is chosen.
    const auto bytes = Bytes(G('D') + G('E') + c.result);
    CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
    ASSERT_EQ(record.Load(&in), S_OK);
    Log log;
    cfxtest::RecordingSink sink(log, c.byID);
    EXPECT_EQ(record.Notify(&sink), c.notified);
    EXPECT_EQ(log, c.log);
  }
}

TEST(ChangeRecords, RecordsWithoutObjectsAndSilentModificationsNotifyNothing) {
  Log log;
  cfxtest::RecordingSink sink(log);
  CcfxAddObjectChange add;
  // An add without its object is an error, while an add-child without one is quietly accepted, so
  // callers cannot treat the two results alike.
  EXPECT_EQ(add.Notify(&sink), E_FAIL);
  CcfxAddChildObjectChange child;
  EXPECT_EQ(child.Notify(&sink), S_OK);
  Objects objects;
  CcfxModifyObjectChange silent;
  silent.SetSilent(true);
  const CcfxValue one(1);
  silent.AddValue(1, nullptr, &one);
  silent.Init(objects['A']);
  Log applied;
  cfxtest::RecordingTarget target(applied);
  // Silence holds back only the notification; the change still reaches the target.
  EXPECT_EQ(silent.Apply(&target), S_OK);
  EXPECT_EQ(applied, Log{"DoModify A 1"});
  EXPECT_EQ(silent.Notify(&sink), S_OK);
  EXPECT_TRUE(log.empty());
}

TEST(ChangeRecords, ReadBackFlagsAndCountsAsWritten) {
  CcfxAddObjectChange add;
  const auto addBytes = Bytes(G('K') + G('A') + "02000000");
  CcfxInputStream addIn(static_cast<uint32_t>(addBytes.size()), addBytes.data());
  EXPECT_EQ(add.Load(&addIn), S_OK);
  EXPECT_FALSE(add.Flag()) << "only the word 1 sets the flag";

  CcfxModifyObjectChange modify;
  // After the two IDs come the result, the failed index, the silent word and the count. The index
  // 3 is kept as read although the count is 0, so it need not point at an attribute of the record.
  const auto modifyBytes = Bytes(G('C') + G('K') + "05400080 03000000 02000000 00000000");
  CcfxInputStream modifyIn(static_cast<uint32_t>(modifyBytes.size()), modifyBytes.data());
  EXPECT_EQ(modify.Load(&modifyIn), S_OK);
  EXPECT_TRUE(modify.Silent()) << "any word but 0 sets silent";
  EXPECT_EQ(modify.FailedIndex(), 3u);
  EXPECT_EQ(modify.Result(), static_cast<HRESULT>(0x80004005));
  EXPECT_TRUE(modify.OldValues().empty());

  CcfxAddChildObjectChange child;
  const auto childBytes = Bytes(G('P') + G('B') + "00000000 ffffffff");
  CcfxInputStream childIn(static_cast<uint32_t>(childBytes.size()), childBytes.data());
  EXPECT_EQ(child.Load(&childIn), S_OK);
  // Two IDs of 16 bytes and the count of 4 make 36, which leaves the final word unread.
  EXPECT_EQ(childIn.Position(), 36u) << "no entries read after a count of 0";

  CcfxCompositeChange composite;
  CcfxOutputStream out;
  // The kind word is already written when S_FALSE comes back, so here that result does not mean an
  // untouched stream, as it does for an empty list.
  EXPECT_EQ(composite.Save(&out), S_FALSE);
  EXPECT_EQ(Hex(out), "04000000");
}

TEST(ChangeRecords, ModifyValuesKeepTheirOldValuesAndUndoHandsOneOldValuePerAttribute) {
  Objects objects;
  CcfxModifyObjectChange modify;
  const CcfxValue one(1), two(2), three(3), four(4);
  modify.AddValue(1, &one, &two);
  modify.AddValue(2, nullptr, &three);  // no old value: the old values are fewer
  // Setting an attribute again replaces its new value, 2 by 4, but keeps the first old value 1 and
  // ignores the 3 given here. Undo thus goes back to the state before the first change.
  modify.SetValue(1, &three, &four);
  EXPECT_EQ(cfxtest::ValueText(modify.OldValues()[0]), "1");
  EXPECT_EQ(cfxtest::ValueText(modify.NewValues()[0]), "4");
  modify.Init(objects['A']);
  Log log;
  cfxtest::RecordingTarget target(log);
  // Undo fills up the old values first, so the target can index them alongside the attributes; the
  // added entry has the unspecified type.
  EXPECT_EQ(modify.Undo(&target), S_OK);
  ASSERT_EQ(modify.OldValues().size(), 2u) << "padded to one per attribute";
  EXPECT_EQ(modify.OldValues()[1].type, cfxUnspecifiedType);

  // Attribute 2 differs and goes with its padded old value; 1 is equal and stays.
  EXPECT_FALSE(modify.RemoveDifferingValues(2, std::vector<cfxAttributeID>{1, 2}.data(),
                                            std::vector<cfxValue>{four, one}.data()));
  EXPECT_EQ(modify.AttributeIDs(), std::vector<cfxAttributeID>{1});
  EXPECT_EQ(modify.OldValues().size(), 1u);
  // The new value 4 differs from 1, so the last attribute goes. The return value is true once no
  // attribute is left and was false above while one remained.
  EXPECT_TRUE(modify.RemoveDifferingValues(1, std::vector<cfxAttributeID>{1}.data(), &one));
  EXPECT_TRUE(modify.NewValues().empty());
}

TEST(ChangeRecords, AnOldValueAfterAnAttributeWithoutOneStaysWithItsOwnAttribute) {
  CcfxModifyObjectChange modify;
  const CcfxValue one(1), two(2), three(3);
  modify.AddValue(1, nullptr, &two);
  // Old values are matched to attributes by position, so this one needs an unspecified entry put
  // in before it. Without that, the 1 would land at index 0 and be undone into attribute 1. The
  // old values may be short only at the end.
  modify.AddValue(2, &one, &three);
  ASSERT_EQ(modify.OldValues().size(), 2u);
  EXPECT_EQ(modify.OldValues()[0].type, cfxUnspecifiedType);
  EXPECT_EQ(cfxtest::ValueText(modify.OldValues()[1]), "1");
}

TEST(ChangeRecords, RemovingADifferingValueBeyondTheOldValuesLeavesThemAlone) {
  CcfxModifyObjectChange modify;
  const CcfxValue one(1), two(2);
  modify.AddValue(1, &one, &one);
  modify.AddValue(2, nullptr, &one);
  modify.AddValue(3, nullptr, &one);
  const cfxAttributeID third = 3;
  // Attribute 3 sits at index 2 while the only old value is at index 0, so removal must check the
  // length before it erases there. Attributes 1 and 2 remain, hence false.
  EXPECT_FALSE(modify.RemoveDifferingValues(1, &third, &two));
  EXPECT_EQ(modify.AttributeIDs(), (std::vector<cfxAttributeID>{1, 2}));
  EXPECT_EQ(modify.OldValues().size(), 1u);
}

}  // namespace
