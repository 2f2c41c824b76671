// The allocation sites of change records and lists, each operation summarised
// as its result and what the list holds afterwards: a failed allocation
// answers E_OUTOFMEMORY and leaves the list as it was.
#include <functional>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxMemory.h"
#include "tests/source/Common/ChangeListSummary.h"
#include "tests/source/Common/HookRecorder.h"
#include "tests/source/Common/StreamBytes.h"
#include "tests/source/Common/TestPointSites.h"

namespace cfxtest {

namespace {

// Summary of a list that holds no records. It is the failed text wherever the operation starts on
// an empty list, since a failed call must leave it so, and part of the normal text of "group
// name", because the summary shows no name.
const char kEmpty[] = "add[] child[] mod[] rem[]";

// Runs `body` on a list that `setup` filled with the test points quiet; the
// result and the list after.
TestPointSite ListSite(const char* name, std::function<void(CcfxChangeList&, Objects&)> setup,
                       std::function<HRESULT(CcfxChangeList&, Objects&)> body, const std::string& normal,
                       const std::string& failed) {
  // Both callables are captured by copy because the site is run long after this call has returned,
  // and more than once. Each run builds its own objects and list, so a failed run leaves nothing
  // behind for the next. The failed text gets its E_OUTOFMEMORY prefix here, so callers pass only
  // the expected list.
  return {name,
          [setup, body] {
            // Declared before the list so that it is destroyed after it.
            Objects objects;
            ListHolder list;
            // Allocations made by the setup must neither be recorded as points of this site nor be
            // made to fail; otherwise the body would start from a half-filled list and the failed
            // text would not hold.
            QuietHooks(true);
            setup(*list, objects);
            QuietHooks(false);
            const HRESULT result = body(*list, objects);
            return HexResult(result) + " " + Describe(*list);
          },
          normal, "8007000e " + failed};
}

void Nothing(CcfxChangeList&, Objects&) {}

// Gives the result and then the stream in hex. The stream is printed after a failure too, so a
// caller that wants a fixed failure text has to cut it.
std::string SavedHex(CcfxChangeList& list) {
  CcfxOutputStream out;
  const HRESULT result = list.Save(&out);
  return HexResult(result) + " " + Hex(out);
}

}  // namespace

std::vector<TestPointSite> ChangeListSites() {
  // The lambdas below capture these by value: the sites outlive this function, and the pointers
  // handed to AppendModifyObject then point into the stored closure.
  const CcfxValue one(1), two(2);
  std::vector<TestPointSite> sites = {
      ListSite("append add", Nothing, [](CcfxChangeList& l, Objects& o) { return l.AppendAddObject(o['A'], 0); },
               "0 add[A] child[] mod[] rem[]", kEmpty),
      ListSite("append child", Nothing,
               [](CcfxChangeList& l, Objects& o) { return l.AppendAddChildObject(o['P'], o['B'], 0, nullptr); },
               "0 add[] child[P>B/0] mod[] rem[]", kEmpty),
      ListSite("append remove", Nothing, [](CcfxChangeList& l, Objects& o) { return l.AppendRemoveObject(o['A']); },
               "0 add[] child[] mod[] rem[A/A=0]", kEmpty),
      ListSite("append remove by ID", Nothing,
               [](CcfxChangeList& l, Objects&) { return l.AppendRemoveObjectID(Letter('A'), Letter('K')); },
               "0 add[] child[] mod[] rem[A/K=0]", kEmpty),
      ListSite("append modify", Nothing,
               [one, two](CcfxChangeList& l, Objects& o) { return l.AppendModifyObject(o['A'], 1, &one, &two, 0); },
               "0 add[] child[] mod[A{1:1>2}] rem[]", kEmpty),
      ListSite("append changes",
               Nothing,
               [](CcfxChangeList& l, Objects& o) {
                 // The appended list is filled quietly, so the points that count are those met
                 // outside that filling, in AppendChanges above all.
                 ListHolder other;
                 QuietHooks(true);
                 other->AppendAddObject(o['A'], 0);
                 QuietHooks(false);
                 return l.AppendChanges(other.get());
               },
               "0 add[] child[] mod[] rem[] comp[(add[A] child[] mod[] rem[])]", kEmpty),
      ListSite("notify add", Nothing, [](CcfxChangeList& l, Objects& o) { return l.NotifyAddObjectChange(o['A']); },
               "0 add[A] child[] mod[] rem[]", kEmpty),
      ListSite("notify remove", Nothing,
               [](CcfxChangeList& l, Objects& o) { return l.NotifyRemoveObjectChange(o['A']); },
               "0 add[] child[] mod[] rem[A/A=0]", kEmpty),
      ListSite("notify modify", Nothing,
               [two](CcfxChangeList& l, Objects& o) {
                 // This call takes a single array of values, and the summary shows each one on
                 // both sides of the change: attribute 1 with value 2 reads 1:2>2.
                 const cfxAttributeID ids[] = {1, 2};
                 const cfxValue values[] = {two, two};
                 return l.NotifyModifyObjectChange(o['A'], 2, ids, values);
               },
               "0 add[] child[] mod[A{1:2>2,2:2>2}] rem[]", kEmpty),
      ListSite("dirty objects",
               [one](CcfxChangeList& l, Objects& o) {
                 // One record of each of three kinds, so the summary can show that a failed
                 // enumeration loses none of them. The modify record has no old value, which
                 // leaves the left side empty in C{1:->1}.
                 l.AppendAddObject(o['A'], 0);
                 l.AppendAddChildObject(o['P'], o['B'], 0, nullptr);
                 l.AppendModifyObject(o['C'], 1, nullptr, &one, 0);
               },
               [](CcfxChangeList& l, Objects&) {
                 // A non-null marker that is never dereferenced; it shows whether a failing call
                 // writes the output pointer.
                 IcfxEnumObject* sequence = reinterpret_cast<IcfxEnumObject*>(0x10);
                 const HRESULT result = l.EnumDirtyObjects(&sequence);
                 // A failure must also have set the pointer to null. If the marker is still there
                 // the result becomes E_FAIL, whose text differs from the expected 8007000e, and
                 // the site fails.
                 if (FAILED(result)) return sequence == nullptr ? result : E_FAIL;
                 sequence->Release();
                 return result;
               },
               "0 add[A] child[P>B/0] mod[C{1:->1}] rem[]", "add[A] child[P>B/0] mod[C{1:->1}] rem[]"),
      ListSite("group name", [](CcfxChangeList& l, Objects&) { l.SetGroupName(L"group"); },
               [](CcfxChangeList& l, Objects&) {
                 // Only the result and the unchanged list are compared, so the name is freed here
                 // without being looked at.
                 wchar_t* name = nullptr;
                 const HRESULT result = l.GetGroupName(&name);
                 cfxFree(name);
                 return result;
               },
               std::string("0 ") + kEmpty, kEmpty),
      ListSite("cascade",
               [one](CcfxChangeList& l, Objects& o) {
                 l.AppendAddObject(o['A'], 0);
                 l.AppendRemoveObject(o['B']);
                 l.AppendModifyObject(o['C'], 1, nullptr, &one, 0);
               },
               [](CcfxChangeList& l, Objects&) {
                 Log log;
                 RecordingCascader cascader(log);
                 IcfxChangeList* out = nullptr;
                 const HRESULT result = l.CascadeChanges(&cascader, &out);
                 // A failing result is passed on as it is only when the cascader has logged
                 // nothing. If it was already called before the failure, the answer becomes E_FAIL
                 // and no longer matches the failed text, so allocation has to fail before any
                 // change is handed out.
                 return log.empty() || result != S_OK ? (log.empty() ? result : E_FAIL) : S_OK;
               },
               "0 add[A] child[] mod[C{1:->1}] rem[B/B=0]", "add[A] child[] mod[C{1:->1}] rem[B/B=0]"),
  };
  // Reading: every allocation of a stream with two records in each block,
  // two path entries and two attributes fails cleanly, whatever it hit.
  sites.push_back({"load",
                   [] {
                     Objects objects;
                     ListHolder list;
                     QuietHooks(true);
                     const CcfxValue one(1);
                     const cfxChildPathEntry path[] = {{1, -1}, {2, 0}};
                     // Each pass uses its own letters so that no object plays two parts. For 'A'
                     // the child is C, the modified object E, the removed one G and the nested one
                     // I; for 'B' they are D, F, H and J.
                     for (char x : {'A', 'B'}) {
                       list->AppendAddObject(objects[x], 0);
                       list->AppendAddChildObject(objects['P'], objects[static_cast<char>(x + 2)], 2, path);
                       list->AppendModifyObject(objects[static_cast<char>(x + 4)], 1, nullptr, &one, 0);
                       // Same object as the line above but attribute 2, which is what gives the
                       // modified object two attributes.
                       list->AppendModifyObject(objects[static_cast<char>(x + 4)], 2, nullptr, &one, 0);
                       list->AppendRemoveObject(objects[static_cast<char>(x + 6)]);
                       ListHolder nested;
                       nested->AppendAddObject(objects[static_cast<char>(x + 8)], 0);
                       list->AppendChanges(nested.get());
                     }
                     CcfxOutputStream out;
                     const HRESULT saved = list->Save(&out);
                     // Building and saving stay quiet; the points act only from here on, while the
                     // stream is read back.
                     QuietHooks(false);
                     // This text matches neither expected outcome, so a broken preparation cannot
                     // pass for a clean load failure.
                     if (saved != S_OK) return std::string("not saved");
                     ListHolder loaded;
                     CcfxInputStream in(out.Size(), out.Data());
                     return HexResult(loaded->Load(&in));
                   },
                   "0", "8007000e"});
  sites.push_back({"save",
                   [] {
                     Objects objects;
                     ListHolder list;
                     QuietHooks(true);
                     list->AppendAddObject(objects['A'], 0);
                     QuietHooks(false);
                     // Eight characters fit both outcomes. A success keeps "0 " and the first six
                     // hex digits of the stream, while a failure keeps exactly the eight digits of
                     // 8007000e and drops whatever was written before it.
                     return SavedHex(*list).substr(0, 8);
                   },
                   "0 010000", "8007000e"});
  return sites;
}

}  // namespace cfxtest
