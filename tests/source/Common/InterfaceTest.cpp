// The interface declarations: each interface's identity, and for each of its
// operations the slot of the function table that calls reach, read from the
// compiler's own pointer-to-member form (the offset into the table).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxMetaAttributeImpl.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxChange.h"
#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxForward.h"
#include "source/Common/IcfxObject.h"
#include "source/Common/IcfxQuery.h"
#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxChangeRecords.h"
#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxValue.h"
#include "tests/source/Common/FakeObject.h"

namespace {

// The table slot a pointer to a virtual member function names; -1 when it
// names no virtual function. Itanium form: the table offset + 1 in the pointer
// word; 32-bit ARM form: the offset in the pointer word, the virtual flag in
// the low bit of the adjustment word.
template <class Method>
int SlotOf(Method method) {
  // The decoding below needs a pointer to member made of exactly two words, a pointer word and an
  // adjustment word. A compiler that uses another size stops here at build time rather than giving
  // meaningless slot numbers.
  static_assert(sizeof(Method) == 2 * sizeof(void*));
  struct {
    uintptr_t pointer;
    intptr_t adjustment;
  } form;
  // A pointer to member cannot be cast to an integer, and reading it through another type would
  // break the aliasing rules, so its bytes are copied out.
  std::memcpy(&form, &method, sizeof form);
#if defined(__arm__) || defined(__aarch64__)
  // Only the low bit is tested, because the rest of the adjustment word carries the shift of the
  // object pointer and may be nonzero for non-virtual functions too.
  if ((form.adjustment & 1) == 0) return -1;
  // With 8-byte pointers, the operation in slot 3 has 24 in the pointer word, and 24 / 8 gives 3.
  // Nothing is subtracted, since the virtual flag is in the other word.
  return static_cast<int>(form.pointer / sizeof(void*));
#else
  // For a non-virtual function this word is the function's address, which is even on the platforms
  // that use this form; an odd value therefore marks a table offset.
  if ((form.pointer & 1) == 0) return -1;
  // The added 1 comes off before the division: with 8-byte pointers slot 3 is stored as 25, and
  // (25 - 1) / 8 gives 3.
  return static_cast<int>((form.pointer - 1) / sizeof(void*));
#endif
}

// The operation's address is taken without a cast, so the name must not be overloaded in the
// interface, or the template argument could not be deduced. EXPECT lets the remaining slots be
// checked after a mismatch, and the streamed name tells which operation moved. The caller supplies
// the semicolon.
#define SLOT(interface, operation, slot) EXPECT_EQ(SlotOf(&interface::operation), slot) << #interface "::" #operation

// Gives a GUID in the spelling of the table below, lower case and without braces, so that the
// comparison does not depend on the case the formatter uses for hex digits.
std::string Lower(const GUID& guid) {
  std::string text;
  // The std::wstring is bound to the loop and lives until it ends, whereas a temporary returned by
  // the formatter need not outlast the start of the loop. Hex digits, hyphens and braces are plain
  // ASCII, so narrowing to char loses nothing.
  for (wchar_t c : std::wstring(cfxGuidToBracedString(guid).c_str())) text += static_cast<char>(std::tolower(c));
  // Position 1 steps over the opening brace, and 36 characters cover 32 hex digits and 4 hyphens,
  // which leaves the closing brace out.
  return text.substr(1, 36);
}

// QueryInterface callers and implementations agree on an interface through these values alone.
// Changing one cuts off every caller built with the former value, even when the function table
// stays the same.
TEST(Interfaces, IdentitiesAreTheFixedGuids) {
  // The first member is a reference, so each entry names the linked constant itself and the
  // program does not link unless that constant is defined. The expected side is text, which checks
  // the order of the fields as well as their values.
  const std::pair<const IID&, const char*> ids[] = {
      {IID_IcfxStorage, "f43df304-ff3d-11d2-bff4-006097b78002"},
      {IID_IcfxConfiguration, "016a1c62-19f1-11d3-bffd-006097b78002"},
      {IID_IcfxConfiguration2, "7009d105-d533-11d4-aa68-005004d131ee"},
      {IID_IcfxConfiguration3, "764991a6-c499-4885-9f68-8ccb37b202f2"},
      {IID_IcfxConfiguration4, "9700d469-eb60-4a02-854b-e9921b82c4c4"},
      {IID_IcfxConfiguration5, "511b5fcb-9a66-4126-be92-d0c55876d272"},
      {IID_IcfxConfiguration6, "acd7ec8f-d018-44a5-8b17-f277baf12d32"},
      {IID_IcfxFastStorage, "b83f43e3-9303-11d4-aa5d-005004d131ee"},
      {IID_IcfxObject, "f43df302-ff3d-11d2-bff4-006097b78002"},
      {IID_IcfxObject2, "c4157db1-6274-40ea-83e5-e88f65363441"},
      {IID_IcfxObject3, "a98b7684-2acf-48d9-8f3b-c08e440a690a"},
      {IID_IcfxFastObject, "9524e331-1e94-48f9-9fd5-53ed34719f00"},
      {IID_IcfxFastObject2, "099567b1-66d8-455f-a278-b59ab5c0d84b"},
      {IID_IcfxRootObject, "0eb0ae78-97bb-44c3-8771-b67bece02316"},
      {IID_IcfxPersistStream, "5143d6f5-0009-45c3-995e-775f139953e3"},
      {IID_IcfxClass, "f43df303-ff3d-11d2-bff4-006097b78002"},
      {IID_IcfxClassEx, "cfc6bed1-33ec-11d3-8001-006097b78002"},
      {IID_IcfxBlob, "1e1d57d1-2b2d-11d3-8001-006097b78002"},
      {IID_IcfxMetaAttribute, "f43df301-ff3d-11d2-bff4-006097b78002"},
      {IID_IcfxQuery, "3629fcc1-04b7-11d3-bff4-006097b78002"},
      {IID_IcfxQuery2, "6a1e9879-a1d7-461a-8b9c-50e4e43cfb87"},
      {IID_IcfxEnumID, "f43df307-ff3d-11d2-bff4-006097b78002"},
      {IID_IcfxEnumObject, "b83f43e4-9303-11d4-aa5d-005004d131ee"},
      {IID_IcfxEnumObjectBiDirectional, "e6b377b9-ca9e-486d-a9e7-a552af226bc4"},
      {IID_IcfxEnumAttributeID, "f43df308-ff3d-11d2-bff4-006097b78002"},
      {IID_IcfxChangeList, "b15c422a-3b15-49ec-8ca2-ee73ecc55bcd"},
      {IID_IcfxChangeTarget, "864ba848-ef3e-47d9-a664-d52bc3fdbf12"},
      {IID_IcfxOptModsChangeTarget, "3d3ec856-3d71-4f71-9787-0842fb70ff66"},
      {IID_IcfxChangeNotify, "89434abb-d227-469d-9822-01977c09f230"},
      {IID_IcfxChangeNotifyByID, "aab6f885-77c3-466c-9146-3648fe028a52"},
      {IID_IcfxChangeListNotifier, "4be1ccc8-a732-4ee3-9155-69e66f444818"},
      {IID_IcfxChangeListSource, "cd3758d8-5c55-4437-87f3-c984a33ed422"},
      {IID_IcfxAtomicCommit, "2d20ec82-ab24-4561-951a-303752988af2"},
      {IID_IcfxAtomicSynchronize, "1b7d0f57-31df-4020-8912-02f782676eda"},
      {IID_IcfxAtomicImport, "21805b17-0c9c-46aa-9726-336f14588ee1"},
      {IID_IcfxInternalStorage, "a4aed0cc-2519-4cc4-82de-5b1034cd53ae"},
      {IID_IcfxStorageImport, "05f76c3a-c461-4818-8500-a8049273c05b"},
      {IID_IcfxSynchronizedConfiguration, "d6de0d39-16a8-47da-848c-dd2dda76d823"},
      {IID_IcfxServerSynchronizedConfiguration, "727cd651-7c49-45da-883f-8ce07332ae69"},
      {IID_IcfxServerSynchronizedConfiguration2, "2126936c-35af-46fd-a4fd-760f2af55c9c"},
      {IID_IcfxTransactionLockCfg, "cc7ada99-4e02-4f7a-87da-03549b2bafc4"},
      {IID_IcfxServerStatus, "2e10153d-d08b-4988-9736-7b8fad66b673"},
      {IID_IcfxDictionaryDependencies, "e918363a-adcc-4114-a7d9-e711a895a564"},
      {IID_IcfxDictionaryMapping, "541433db-aac1-4fe1-b406-05b519adfdf0"},
      {IID_IcfxEnumDictionaryDependency, "6014e8fe-8590-4ec8-894e-c7bda7797fb6"},
      {IID_IcfxCriticalSection, "12910436-ce72-46a5-8100-3f0fa12285bc"},
      {IID_IcfxInputStream, "d57c1f31-7bae-4034-a03e-6b2ba42c30f0"},
      {IID_IcfxOutputStream, "fc5b197f-1028-436c-8b08-95399ddef6d7"},
      {IID_IcfxStorageForDowngrade, "a8502562-26bf-49a7-a0d4-bf8ef6633e55"},
      {IID_IcfxClientBlob, "03d3150b-ac15-11d3-aa08-005004d131ee"},
      {IID_IcfxHandleWrapper, "7e466001-be88-4cda-961a-2356aa19c951"},
      {IID_IcfxRegistrar, "fcdfd763-1181-11d4-aa1e-005004d131ee"},
      {IID_IcfxRegistrar2, "cdb47b31-ecb3-11d4-aa6c-005004d131ee"},
      {IID_IUnknown, "00000000-0000-0000-c000-000000000046"},
  };
  // Comparing std::string with a C string compares the characters. A failure prints both GUIDs and
  // the loop goes on to the next entry.
  for (const auto& [iid, text] : ids) EXPECT_EQ(Lower(iid), text);
}

// Slots are counted across the whole inheritance chain. An interface that extends another
// continues its numbering, while one that extends IUnknown directly starts at 3.
TEST(Interfaces, StorageAndConfigurationSlots) {
  // The three IUnknown operations fill slots 0 to 2. They are checked on this interface; the other
  // tests rely on the same start when their first operation is expected in slot 3.
  SLOT(IcfxStorage, QueryInterface, 0);
  SLOT(IcfxStorage, AddRef, 1);
  SLOT(IcfxStorage, Release, 2);
  SLOT(IcfxStorage, GetURL, 3);
  SLOT(IcfxStorage, SetLocale, 4);
  SLOT(IcfxStorage, GetLocale, 5);
  SLOT(IcfxStorage, CreateClassQuery, 6);
  SLOT(IcfxStorage, CreateObjectQuery, 7);
  SLOT(IcfxStorage, GetClass, 8);
  SLOT(IcfxStorage, EnumClasses, 9);
  SLOT(IcfxStorage, AddObserver, 10);
  SLOT(IcfxStorage, RemoveObserver, 11);
  SLOT(IcfxStorage, Commit, 12);
  SLOT(IcfxStorage, Revert, 13);
  SLOT(IcfxStorage, ExportToFile, 14);
  SLOT(IcfxStorage, ImportFromFile, 15);
  SLOT(IcfxStorage, ReserveSpace, 16);
  SLOT(IcfxStorage, CreateInstance, 17);
  SLOT(IcfxStorage, CreateInstances, 18);
  SLOT(IcfxStorage, AddObjectAsRemote, 19);
  SLOT(IcfxStorage, RemoveObject, 20);
  SLOT(IcfxStorage, RemoveObjects, 21);
  SLOT(IcfxStorage, GetObject, 22);
  SLOT(IcfxStorage, GetObjects, 23);
  SLOT(IcfxStorage, GetObjectI32Value, 24);
  SLOT(IcfxStorage, GetObjectU32Value, 25);
  SLOT(IcfxStorage, GetObjectF64Value, 26);
  SLOT(IcfxStorage, GetObjectStringValue, 27);
  SLOT(IcfxStorage, GetObjectGuidValue, 28);
  SLOT(IcfxStorage, GetObjectReferenceValue, 29);
  SLOT(IcfxStorage, EnumObjects, 30);
  SLOT(IcfxStorage, AddIndex, 31);
  SLOT(IcfxStorage, RemoveIndex, 32);
  SLOT(IcfxStorage, UpdateIndices, 33);

  // IcfxStorage ends at slot 33, so the configuration operations begin at 34. An operation added
  // to IcfxStorage would move every number from here to RefreshHook.
  SLOT(IcfxConfiguration, GetStorage, 34);
  SLOT(IcfxConfiguration, SetStorage, 35);
  SLOT(IcfxConfiguration, Logon, 36);
  SLOT(IcfxConfiguration, Logoff, 37);
  SLOT(IcfxConfiguration, AddConfigurationObserver, 38);
  SLOT(IcfxConfiguration, RemoveConfigurationObserver, 39);
  SLOT(IcfxConfiguration, DeployToStorage, 40);
  SLOT(IcfxConfiguration, RunResourceExperts, 41);
  // Each later revision appends to the table before it: revision 2 holds slot 42, revision 3 holds
  // 43 to 45, revision 4 holds 46 to 49, revision 5 holds 50 and revision 6 holds 51 to 53. A new
  // operation therefore cannot go into an earlier revision without shifting the later ones.
  SLOT(IcfxConfiguration2, RunResourceExperts2, 42);
  SLOT(IcfxConfiguration3, RunResourceExpertsForObjects, 43);
  SLOT(IcfxConfiguration3, AddObserver2, 44);
  SLOT(IcfxConfiguration3, GetConfigurationID, 45);
  SLOT(IcfxConfiguration4, Reconnect2, 46);
  SLOT(IcfxConfiguration4, GetDictionaryDependencyValue, 47);
  SLOT(IcfxConfiguration4, CheckConnection, 48);
  SLOT(IcfxConfiguration4, Operation49, 49);
  SLOT(IcfxConfiguration5, GetServerVersion, 50);
  SLOT(IcfxConfiguration6, GetLastPastDueExpert, 51);
  SLOT(IcfxConfiguration6, GetCurrentExpert, 52);
  SLOT(IcfxConfiguration6, RefreshHook, 53);
  // A derived interface reaches the base's operations through the same slots.
  SLOT(IcfxConfiguration6, GetURL, 3);
  // Name lookup reaches the declaration in IcfxStorage. If a derived interface declared a virtual
  // function of this name with different parameters, it would hide the base's and get a new slot
  // past 33, and this check would fail.
  SLOT(IcfxConfiguration6, UpdateIndices, 33);

  // This interface has a table of its own, although it repeats operation names: EnumObjects is in
  // slot 3 here and in slot 30 of IcfxStorage, GetObject in 4 here and in 22 there. A pointer to
  // one must not be reinterpreted as the other.
  SLOT(IcfxFastStorage, EnumObjects, 3);
  SLOT(IcfxFastStorage, GetObject, 4);
  SLOT(IcfxFastStorage, GetObjects, 5);
  SLOT(IcfxFastStorage, RemoveObjectByClass, 6);
  SLOT(IcfxFastStorage, RemoveObject, 7);
  SLOT(IcfxFastStorage, RemoveObjects, 8);
}

TEST(Interfaces, ObjectAndClassSlots) {
  SLOT(IcfxObject, GetID, 3);
  SLOT(IcfxObject, GetClass, 4);
  SLOT(IcfxObject, IsType, 5);
  SLOT(IcfxObject, Check, 6);
  SLOT(IcfxObject, Commit, 7);
  SLOT(IcfxObject, Revert, 8);
  SLOT(IcfxObject, EnumAttributes, 9);
  // Setters and getters come in the same type order, 13 slots apart: SetI32 is 10 and GetI32 is
  // 23, SetReferenceArray is 22 and GetReferenceArray is 35. Swapping neighbours such as the I32
  // and U32 forms would still compile, but already built callers would then reach the wrong type's
  // operation.
  SLOT(IcfxObject, SetI32, 10);
  SLOT(IcfxObject, SetU32, 11);
  SLOT(IcfxObject, SetF64, 12);
  SLOT(IcfxObject, SetGuid, 13);
  SLOT(IcfxObject, SetString, 14);
  SLOT(IcfxObject, SetBlob, 15);
  SLOT(IcfxObject, SetReference, 16);
  SLOT(IcfxObject, SetI32Array, 17);
  SLOT(IcfxObject, SetU32Array, 18);
  SLOT(IcfxObject, SetF64Array, 19);
  SLOT(IcfxObject, SetGuidArray, 20);
  SLOT(IcfxObject, SetStringArray, 21);
  SLOT(IcfxObject, SetReferenceArray, 22);
  SLOT(IcfxObject, GetI32, 23);
  SLOT(IcfxObject, GetU32, 24);
  SLOT(IcfxObject, GetF64, 25);
  SLOT(IcfxObject, GetGuid, 26);
  SLOT(IcfxObject, GetString, 27);
  SLOT(IcfxObject, GetBlob, 28);
  SLOT(IcfxObject, GetReference, 29);
  SLOT(IcfxObject, GetI32Array, 30);
  SLOT(IcfxObject, GetU32Array, 31);
  SLOT(IcfxObject, GetF64Array, 32);
  SLOT(IcfxObject, GetGuidArray, 33);
  SLOT(IcfxObject, GetStringArray, 34);
  SLOT(IcfxObject, GetReferenceArray, 35);
  SLOT(IcfxObject, AddToReferenceArray, 36);
  SLOT(IcfxObject, RemoveFromReferenceArray, 37);
  SLOT(IcfxObject, GetReferenceArrayAsEnum, 38);
  SLOT(IcfxObject, Clone, 39);
  SLOT(IcfxObject, GetAccess, 40);
  SLOT(IcfxObject, SetAccess, 41);
  SLOT(IcfxObject, GetStorage, 42);
  // Clone2 continues the IcfxObject table, which ends at 42, while Clone3 below sits in slot 3 of
  // a separate table. Code that holds an IcfxObject needs a distinct IcfxObject3 pointer to reach
  // it.
  SLOT(IcfxObject2, Clone2, 43);
  SLOT(IcfxObject3, Clone3, 3);
  SLOT(IcfxFastObject, GetReference, 3);
  SLOT(IcfxFastObject, GetReferenceArray, 4);
  // Slot 5 follows the two IcfxFastObject operations, so this interface extends that table. The
  // operation of the same name in IcfxObject is in slot 38.
  SLOT(IcfxFastObject2, GetReferenceArrayAsEnum, 5);
  SLOT(IcfxRootObject, SetRootState, 3);
  SLOT(IcfxRootObject, GetRootState, 4);
  SLOT(IcfxPersistStream, Save, 3);
  SLOT(IcfxPersistStream, Load, 4);

  // The same slot as in IcfxObject shows that a class carries the full object table first. GetName
  // then takes 43, the number IcfxObject2 gives to Clone2, so the two extensions cannot share one
  // table.
  SLOT(IcfxClass, GetStorage, 42);
  SLOT(IcfxClass, GetName, 43);
  SLOT(IcfxClass, GetBaseClass, 44);
  SLOT(IcfxClass, GetMetaAttribute, 45);
  SLOT(IcfxClass, EnumMetaAttributes, 46);
  // The OperationNN names carry their own slot number, so a change to the layout must keep name
  // and number in step.
  SLOT(IcfxClassEx, Operation47, 47);
  SLOT(IcfxClassEx, Operation48, 48);
  SLOT(IcfxClassEx, GetDatabaseClassID, 49);
  SLOT(IcfxClassEx, Operation50, 50);
  SLOT(IcfxClassEx, Operation51, 51);
  SLOT(IcfxClassEx, Operation52, 52);
  SLOT(IcfxClassEx, Operation53, 53);
  SLOT(IcfxClassEx, Operation54, 54);

  SLOT(IcfxBlob, SetBytes, 3);
  SLOT(IcfxBlob, GetBytes, 4);
  SLOT(IcfxBlob, AppendBytes, 5);
  // Four operations fill slots 3 to 6. An implementation's two destructor entries come next, in 7
  // and 8, which is where the destructor test below gets its slot 8.
  SLOT(IcfxMetaAttribute, GetID, 3);
  SLOT(IcfxMetaAttribute, GetName, 4);
  SLOT(IcfxMetaAttribute, GetType, 5);
  SLOT(IcfxMetaAttribute, GetFlags, 6);
}

TEST(Interfaces, QueryAndEnumeratorSlots) {
  SLOT(IcfxQuery, AddI32Term, 3);
  SLOT(IcfxQuery, AddU32Term, 4);
  SLOT(IcfxQuery, AddF64Term, 5);
  SLOT(IcfxQuery, AddStringTerm, 6);
  SLOT(IcfxQuery, AddGuidTerm, 7);
  // The second query interface adds to the end of the first, whose five terms fill slots 3 to 7.
  SLOT(IcfxQuery2, AddCaseInsensitiveStringTerm, 8);

  SLOT(IcfxEnumID, Next, 3);
  SLOT(IcfxEnumID, Skip, 4);
  SLOT(IcfxEnumID, Reset, 5);
  SLOT(IcfxEnumID, Clone, 6);
  SLOT(IcfxEnumObject, Next, 3);
  SLOT(IcfxEnumObject, Skip, 4);
  SLOT(IcfxEnumObject, Reset, 5);
  SLOT(IcfxEnumObject, Clone, 6);
  // SkipBack follows the four IcfxEnumObject operations in slots 3 to 6, so a bidirectional
  // enumerator can also be called as a plain one.
  SLOT(IcfxEnumObjectBiDirectional, SkipBack, 7);
  SLOT(IcfxEnumAttributeID, Next, 3);
  SLOT(IcfxEnumAttributeID, Skip, 4);
  SLOT(IcfxEnumAttributeID, Reset, 5);
  SLOT(IcfxEnumAttributeID, Clone, 6);
  SLOT(IcfxEnumDictionaryDependency, Next, 3);
  SLOT(IcfxEnumDictionaryDependency, Skip, 4);
  SLOT(IcfxEnumDictionaryDependency, Reset, 5);
  SLOT(IcfxEnumDictionaryDependency, Clone, 6);
}

TEST(Interfaces, ChangeListAndChangeRecordSlots) {
  // These names label failures and must stay in the same order as the slots array below. The two
  // lists have no other link, so an operation added to one has to be added to the other at the
  // same position.
  const char* const kListOperations[] = {
      "GetInfo",        "SetInfo",         "HasChanges",       "AppendAddObject",   "AppendAddChildObject",
      "AppendRemoveObject", "AppendRemoveObjectID", "AppendModifyObject", "AppendChanges", "RemoveOverriddenChanges",
      "ApplyChanges",   "UndoChanges",     "CascadeChanges",   "SendNotifications", "DeliverChanges",
      "Clear",          "IsObjectRemoved", "IsObjectChanged",  "EnumDirtyObjects",  "EnableRecording",
      "Lock",           "Save",            "Load",             "GetCookie",         "SetCookie",
      "GetGroupName",   "SetGroupName",    "CompactComposites", "MergeChanges",     "DiscardModifyObject"};
  const int slots[] = {
      SlotOf(&IcfxChangeList::GetInfo),          SlotOf(&IcfxChangeList::SetInfo),
      SlotOf(&IcfxChangeList::HasChanges),       SlotOf(&IcfxChangeList::AppendAddObject),
      SlotOf(&IcfxChangeList::AppendAddChildObject), SlotOf(&IcfxChangeList::AppendRemoveObject),
      SlotOf(&IcfxChangeList::AppendRemoveObjectID), SlotOf(&IcfxChangeList::AppendModifyObject),
      SlotOf(&IcfxChangeList::AppendChanges),    SlotOf(&IcfxChangeList::RemoveOverriddenChanges),
      SlotOf(&IcfxChangeList::ApplyChanges),     SlotOf(&IcfxChangeList::UndoChanges),
      SlotOf(&IcfxChangeList::CascadeChanges),   SlotOf(&IcfxChangeList::SendNotifications),
      SlotOf(&IcfxChangeList::DeliverChanges),   SlotOf(&IcfxChangeList::Clear),
      SlotOf(&IcfxChangeList::IsObjectRemoved),  SlotOf(&IcfxChangeList::IsObjectChanged),
      SlotOf(&IcfxChangeList::EnumDirtyObjects), SlotOf(&IcfxChangeList::EnableRecording),
      SlotOf(&IcfxChangeList::Lock),             SlotOf(&IcfxChangeList::Save),
      SlotOf(&IcfxChangeList::Load),             SlotOf(&IcfxChangeList::GetCookie),
      SlotOf(&IcfxChangeList::SetCookie),        SlotOf(&IcfxChangeList::GetGroupName),
      SlotOf(&IcfxChangeList::SetGroupName),     SlotOf(&IcfxChangeList::CompactComposites),
      SlotOf(&IcfxChangeList::MergeChanges),     SlotOf(&IcfxChangeList::DiscardModifyObject)};
  // The position in the array gives the expected slot, offset by the three IUnknown entries:
  // HasChanges at index 2 is expected in slot 5, and DiscardModifyObject at index 29 in slot 32.
  // The bound comes from slots, so kListOperations must be at least as long.
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], static_cast<int>(i) + 3) << kListOperations[i];

  // Change records: the two destructors first, then the operations.
  SLOT(CcfxChange, GetObject, 2);
  // The operations of a change record begin at 2 and not at 3, because its table starts with
  // destructor entries instead of the three IUnknown operations. Moving the destructor's
  // declaration below an operation would renumber the table.
  SLOT(CcfxChange, GetID, 3);
  SLOT(CcfxChange, Apply, 4);
  SLOT(CcfxChange, Undo, 5);
  SLOT(CcfxChange, Cascade, 6);
  SLOT(CcfxChange, Notify, 7);
  SLOT(CcfxChange, Deliver, 8);
  SLOT(CcfxChange, Clear, 9);
  SLOT(CcfxChange, Save, 10);
  SLOT(CcfxChange, Load, 11);
  SLOT(CcfxChange, GetNestedList, 12);
  SLOT(CcfxChange, Compact, 13);
  SLOT(CcfxChange, NotifyCommitted, 14);
}

TEST(Interfaces, ChangeCommitAndServiceSlots) {
  SLOT(IcfxChangeTarget, BeginApplyChanges, 3);
  SLOT(IcfxChangeTarget, DoAddObjectChange, 4);
  // The Do and Undo operations do not alternate strictly: adding a child object has its own Do
  // entry but no Undo entry, so UndoAddObjectChange is two slots after DoAddObjectChange. The
  // other Undo entries directly follow their Do.
  SLOT(IcfxChangeTarget, DoAddChildObjectChange, 5);
  SLOT(IcfxChangeTarget, UndoAddObjectChange, 6);
  SLOT(IcfxChangeTarget, DoRemoveObjectChange, 7);
  SLOT(IcfxChangeTarget, UndoRemoveObjectChange, 8);
  SLOT(IcfxChangeTarget, DoModifyObjectChange, 9);
  SLOT(IcfxChangeTarget, UndoModifyObjectChange, 10);
  SLOT(IcfxChangeTarget, EndApplyChanges, 11);
  SLOT(IcfxOptModsChangeTarget, DoOptionalModifyObjectChange, 3);
  SLOT(IcfxChangeNotify, NotifyBeginChange, 3);
  SLOT(IcfxChangeNotify, NotifyAddObjectChange, 4);
  SLOT(IcfxChangeNotify, NotifyAddChildObjectChange, 5);
  SLOT(IcfxChangeNotify, NotifyRemoveObjectChange, 6);
  SLOT(IcfxChangeNotify, NotifyModifyObjectChange, 7);
  SLOT(IcfxChangeNotify, NotifyEndChange, 8);
  SLOT(IcfxChangeNotifyByID, NotifyRemoveObjectChangeByID, 3);
  SLOT(IcfxChangeListNotifier, NotifyChanges, 3);
  SLOT(IcfxChangeListSource, AddNotifier, 3);
  SLOT(IcfxChangeListSource, RemoveNotifier, 4);
  SLOT(IcfxChangeListObserver, BeginChanges, 3);
  SLOT(IcfxChangeListObserver, AddObjectChange, 4);
  // The observer has no entry for child objects, so removal is in slot 5 here but in slot 6 of
  // IcfxChangeNotify. The two tables look alike and are not interchangeable.
  SLOT(IcfxChangeListObserver, RemoveObjectChange, 5);
  SLOT(IcfxChangeListObserver, ModifyObjectChange, 6);
  SLOT(IcfxChangeListObserver, EndChanges, 7);
  SLOT(IcfxChangeCascader, CascadeChanges, 3);

  SLOT(IcfxAtomicCommit, CommitChanges, 3);
  SLOT(IcfxAtomicCommit, PurgeRemovedObjects, 4);
  SLOT(IcfxAtomicSynchronize, RunResourceExperts, 3);
  SLOT(IcfxAtomicImport, AtomicImportFromFile, 3);
  SLOT(IcfxInternalStorage, GetObjectByID, 3);
  SLOT(IcfxInternalStorage, GetClassByID, 4);
  SLOT(IcfxStorageImport, ImportWithChanges, 3);
  SLOT(IcfxStorageImport, ImportWithChangesEx, 4);

  SLOT(IcfxSynchronizedConfiguration, CanClientTransact, 3);
  SLOT(IcfxSynchronizedConfiguration, ClientTransactionComplete, 4);
  SLOT(IcfxServerSynchronizedConfiguration, IsClientTransactionAvailable, 3);
  SLOT(IcfxServerSynchronizedConfiguration, EndClientTransaction, 4);
  SLOT(IcfxServerSynchronizedConfiguration, GetClientTransactionCount, 5);
  SLOT(IcfxServerSynchronizedConfiguration, AddClientTransactionLevel, 6);
  SLOT(IcfxServerSynchronizedConfiguration, SetActiveGroup, 7);
  SLOT(IcfxServerSynchronizedConfiguration, NotifyChangesAsync, 8);
  // Slot 9 continues the table of the first server interface, which ends with NotifyChangesAsync
  // in slot 8.
  SLOT(IcfxServerSynchronizedConfiguration2, EndClientTransaction2, 9);
  SLOT(IcfxTransactionLockCfg, GetTransactionLock, 3);
  SLOT(IcfxTransactionLockCfg, ReleaseTransactionLock, 4);
  SLOT(IcfxServerStatus, GetExpertStatus, 3);
  // Here GetCurrentExpert comes before GetLastPastDueExpert, in slots 4 and 5. IcfxConfiguration6
  // has them the other way round, in 52 and 51, so the order of one cannot be copied to the other.
  SLOT(IcfxServerStatus, GetCurrentExpert, 4);
  SLOT(IcfxServerStatus, GetLastPastDueExpert, 5);
  SLOT(IcfxDictionaryDependencies, EnumDependencies, 3);
  SLOT(IcfxDictionaryDependencies, DependencyQuery, 4);
  SLOT(IcfxDictionaryDependencies, Operation5, 5);
  SLOT(IcfxDictionaryMapping, GetDictionary, 3);
  SLOT(IcfxDictionaryMapping, GetClasses, 4);
  SLOT(IcfxCriticalSection, Lock, 3);
  SLOT(IcfxCriticalSection, Unlock, 4);
}

// Writer and reader mirror each other: the operation that writes a type and the one that reads it
// share a slot number, from the byte in 3 to the reference array in 17. A type added to one side
// needs its partner at the same place on the other.
TEST(Interfaces, StreamSlots) {
  SLOT(IcfxOutputStream, WriteByte, 3);
  SLOT(IcfxOutputStream, WriteULong, 4);
  SLOT(IcfxOutputStream, WriteI32, 5);
  SLOT(IcfxOutputStream, WriteU32, 6);
  SLOT(IcfxOutputStream, WriteF64, 7);
  SLOT(IcfxOutputStream, WriteGuid, 8);
  SLOT(IcfxOutputStream, WriteString, 9);
  SLOT(IcfxOutputStream, WriteBlob, 10);
  SLOT(IcfxOutputStream, WriteReference, 11);
  SLOT(IcfxOutputStream, WriteI32Array, 12);
  SLOT(IcfxOutputStream, WriteU32Array, 13);
  SLOT(IcfxOutputStream, WriteF64Array, 14);
  SLOT(IcfxOutputStream, WriteGuidArray, 15);
  SLOT(IcfxOutputStream, WriteStringArray, 16);
  SLOT(IcfxOutputStream, WriteReferenceArray, 17);
  SLOT(IcfxInputStream, ReadByte, 3);
  SLOT(IcfxInputStream, ReadULong, 4);
  SLOT(IcfxInputStream, ReadI32, 5);
  SLOT(IcfxInputStream, ReadU32, 6);
  SLOT(IcfxInputStream, ReadF64, 7);
  SLOT(IcfxInputStream, ReadGuid, 8);
  SLOT(IcfxInputStream, ReadString, 9);
  SLOT(IcfxInputStream, ReadBlob, 10);
  SLOT(IcfxInputStream, ReadReference, 11);
  SLOT(IcfxInputStream, ReadI32Array, 12);
  SLOT(IcfxInputStream, ReadU32Array, 13);
  SLOT(IcfxInputStream, ReadF64Array, 14);
  SLOT(IcfxInputStream, ReadGuidArray, 15);
  SLOT(IcfxInputStream, ReadStringArray, 16);
  SLOT(IcfxInputStream, ReadReferenceArray, 17);
  // The only operation of this interface pinned here. Its number also depends on how many entries
  // come before it, so adding or removing one of those fails this check.
  SLOT(IcfxClientBlob, SetBytesOrClear, 8);
  SLOT(IcfxStorageForDowngrade, GetObjectNoTemporaryChecking, 3);
}

#undef SLOT

// The classes' own destructors follow the interface: the deleting destructor
// in slot 19 of a stream and slot 8 of a meta-attribute frees the object (the
// sanitizers see a leak or a bad free otherwise).
TEST(Interfaces, DestructorsFollowTheInterfaceSlots) {
  using Deleter = void (*)(void*);
  // Takes an untyped pointer, so no conversion happens inside. The caller must first cast to the
  // interface whose table is meant, because an object with several bases can have a different
  // address for each.
  const auto deleteThrough = [](void* object, int slot) {
    // The first word at an interface's address points to its function table, in which the entries
    // are plain code pointers.
    void** table = *reinterpret_cast<void***>(object);
    // Under the ABIs handled here a member function receives its object as the first argument, so
    // the entry can be called like an ordinary function. The object is gone afterwards and must
    // not be used or deleted again.
    reinterpret_cast<Deleter>(table[slot])(object);
  };
  auto* out = new CcfxOutputStream;
  // Gives the stream some content, so that its deletion is tried on more than a freshly made
  // object.
  out->WriteString(L"owned buffer");
  // A stream interface ends at slot 17. The destructor that leaves the memory allocated takes 18,
  // and the one that also frees it takes 19; calling 18 here would leak the object.
  deleteThrough(static_cast<IcfxOutputStream*>(out), 19);
  deleteThrough(static_cast<IcfxInputStream*>(new CcfxInputStream), 19);
  auto* meta = new CcfxMetaAttributeImpl;
  const auto bytes = std::vector<unsigned char>{1, 0, 0, 0, 1, 0, 0, 0, 'n', 0, 4, 0, 0, 0, 0, 0, 0, 0};
  // The stream is a local and is destroyed by leaving the scope, unlike the objects deleted
  // through their tables. The bytes are declared before it and so outlive it.
  CcfxInputStream in(bytes.size(), bytes.data());
  // Loading fills the meta-attribute, so the deletion below has to release what it read as well as
  // the object.
  ASSERT_EQ(meta->Load(&in), S_OK);
  deleteThrough(static_cast<IcfxMetaAttribute*>(meta), 8);
}

// The same slots read from a live object's tables: the enumerator's second
// table (IcfxEnumID) answers Skip in slot 4 and Next in slot 3.
TEST(Interfaces, AnImplementationsTablesHoldTheOperationsInTheirSlots) {
  zk::qal::Vector<IcfxObject*> items;
  // The three fakes get IDs whose Data1 is 1, 2 and 3, so an ID tells which position it came from.
  for (int i = 0; i < 3; ++i) items.push_back(new cfxtest::FakeObject({static_cast<uint32_t>(i + 1), 0, 0, {}}));
  auto* sequence = new CcfxEnumObjectVector(items);
  // Gives up the creator's references. From here the fakes stay alive only through those the
  // enumerator took, which the calls below depend on.
  for (IcfxObject* item : items) item->Release();
  IcfxEnumID* ids = nullptr;
  // Asking for IcfxEnumID gives the address of that base inside the object, where the second table
  // is found. Reading the table through sequence itself would give the first one.
  ASSERT_EQ(sequence->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&ids)), S_OK);

  using SkipEntry = HRESULT (*)(IcfxEnumID*, uint32_t);
  using NextEntry = HRESULT (*)(IcfxEnumID*, uint32_t, cfxID*, uint32_t*);
  void** table = *reinterpret_cast<void***>(ids);
  // Skips two of the three items, which leaves the third as the next to be fetched.
  EXPECT_EQ(reinterpret_cast<SkipEntry>(table[4])(ids, 2), S_OK);
  cfxID id{};
  uint32_t fetched = 0;
  EXPECT_EQ(reinterpret_cast<NextEntry>(table[3])(ids, 1, &id, &fetched), S_OK);
  // The third item was made with i = 2, so its Data1 is 3. Any other value means that one of the
  // two entries called did not do its part.
  EXPECT_EQ(id.Data1, 3u);
  // The sequence gets no Release of its own: the reference from QueryInterface is expected to be
  // the sole one, so this call destroys the enumerator.
  ids->Release();
  // No fake may remain, which shows that the enumerator released each of its items when it was
  // destroyed.
  EXPECT_EQ(cfxtest::FakeObject::Live(), 0);
}

}  // namespace
