// Every allocation site of the storage layer, its test point fired in turn:
// the site answers out-of-memory, sets the lockdown event and leaves the state
// as it was. The names of the points are recorded from a normal run of each
// operation (HookRecorder), then each one is configured through the real hook
// file in a private installation and fired.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "source/Common/CcfxBindingClasses.h"
#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Common/cfxAttributeText.h"
#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/Lockdown.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Common/FakeObject.h"
#include "tests/source/Common/HookRecorder.h"
#include "tests/source/Common/TestPointSites.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using cfxtest::FakeObject;
using cfxtest::HexResult;

using cfxtest::Letter;
using cfxtest::Narrow;
using Site = cfxtest::TestPointSite;

// Marker for an output pointer that a failing call must leave alone, as opposed to one it sets to
// null. It is only compared, so every use checks for it before reading or freeing the text.
wchar_t* const kUntouched = reinterpret_cast<wchar_t*>(0x10);

// Expands each capital letter to the braced GUID made from it and keeps other characters as they
// are. "A:1:B" becomes {00000041-0000-0000-0000-000000000000}:1: followed by the same form with
// 42, so patterns may use capitals only for GUIDs.
zk::qal::String Guids(const std::string& pattern) {
  std::wstring text;
  for (char c : pattern) {
    if (c >= 'A' && c <= 'Z')
      text += cfxGuidToBracedString(Letter(c)).c_str();
    else
      text += static_cast<wchar_t>(c);
  }
  return zk::qal::String(text.c_str());
}

// Runs the body on an enumerator over two objects, then adds how many items are left and how many
// objects are still alive. The body must release whatever it obtains itself, while the sequence is
// released here.
std::string EnumeratorRun(const std::function<std::string(IcfxEnumObject*)>& body) {
  zk::qal::Vector<IcfxObject*> items;
  items.push_back(new FakeObject(Letter('A')));
  items.push_back(new FakeObject(Letter('B')));
  IcfxEnumObject* sequence = nullptr;
  (new CcfxEnumObjectVector(items))->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&sequence));
  // Drops the creating references, so that from here on the enumerator is what keeps the objects
  // alive.
  for (IcfxObject* item : items) item->Release();
  std::string summary = body(sequence);
  uint32_t left = 0;
  // Asking for zero items moves nothing and yields the number remaining: 2 after a clone, 1 after
  // one ID has been taken.
  sequence->Next(0, nullptr, &left);
  // Must come before the live count is read, since the sequence still holds its objects until
  // then. A reference leaked by the body would show as a count above 0.
  sequence->Release();
  summary += " left " + std::to_string(left) + " live " + std::to_string(FakeObject::Live());
  return summary;
}

// The list is built once, on the first call, and shared by the tests of the process. The sites
// keep no state between runs, which lets each be run again and again.
const std::vector<Site>& Sites() {
  static const std::vector<Site> sites = [] {
    std::vector<Site> all = {
        {"duplicate",
         [] {
           wchar_t* copy = kUntouched;
           const HRESULT result = cfxDuplicateString2(L"abc", &copy);
           std::string summary = HexResult(result) + " " + (copy == kUntouched ? "untouched" : Narrow(copy));
           if (copy != kUntouched) cfxFree(copy);
           return summary;
         },
         "0 abc", "8007000e untouched"},
        {"append",
         [] {
           // Five is just enough for "abcd" and its terminator. Appending four more characters
           // needs nine, so the call is forced to allocate; after a failure both the old text and
           // the capacity of 5 must still stand.
           size_t capacity = 5;
           wchar_t* text = cfxCopyString(L"abcd");
           const HRESULT result = cfxAppendString2(&text, L"efgh", &capacity);
           std::string summary = HexResult(result) + " " + Narrow(text) + " " + std::to_string(capacity);
           cfxFree(text);
           return summary;
         },
         "0 abcdefgh 365", "8007000e abcd 5"},
        {"guid text",
         [] {
           const GUID guid = Letter('A');
           wchar_t* text = kUntouched;
           const HRESULT result = cfxStringFromCLSID(&guid, &text);
           std::string summary = HexResult(result) + " " + (text == kUntouched ? "untouched" : Narrow(text));
           if (text != kUntouched) cfxFree(text);
           return summary;
         },
         "0 {00000041-0000-0000-0000-000000000000}", "8007000e untouched"},
        {"array text",
         [] {
           auto* object = new FakeObject();
           object->attributes[1].type = cfxI32ArrayType;
           object->attributes[1].i32s = {1, 2};
           // Filled piece by piece, so a failure does not empty it: the failed text still has the
           // opening brace that was written before the allocation failed.
           zk::qal::String text;
           const HRESULT result = cfxGetArrayValueAsString(object, 1, cfxI32ArrayType, text);
           object->Release();
           return HexResult(result) + " " + Narrow(text.c_str());
         },
         "0 {1,2}", "8007000e {"},
        {"attribute text",
         [] {
           auto* object = new FakeObject();
           object->attributes[1].type = cfxI32Type;
           object->attributes[1].i32 = 5;
           wchar_t* text = kUntouched;
           const HRESULT result = cfxGetAttributeValueAsString(object, 1, &text);
           object->Release();
           std::string summary = HexResult(result) + " " + (text == kUntouched ? "untouched" : Narrow(text));
           if (text != kUntouched) cfxFree(text);
           return summary;
         },
         "0 5", "8007000e untouched"},
        {"component vector",
         [] { return std::to_string(CcfxBindingClasses(Guids("A:1:B:C:1:D")).GetComponentVector().size()); },
         "2", "0"},
        {"add binding classes",
         [] {
           const CcfxBindingClasses list(Guids("A:3:B:C:D"));
           BindingClassesMap map;
           // An entry that is there beforehand. The normal text reads as key and value pairs, B to
           // A, C to E, C to A and D to A, so the new C entry joins the old one. After a failure
           // only CE may remain, with no part of the additions left.
           map.emplace(Letter('C'), Letter('E'));
           cfxComponent2 component{};
           component.id = Letter('A');
           cfxAddBindingClasses(&component, list, &map);
           std::string summary;
           for (const auto& [key, value] : map)
             summary += std::string(1, static_cast<char>(key.Data1)) + static_cast<char>(value.Data1);
           return summary;
         },
         "BACECADA", "CE"},
        {"components of a binding class",
         [] {
           BindingClassesMap map;
           map.emplace(Letter('B'), Letter('A'));
           map.emplace(Letter('B'), Letter('C'));
           // An arbitrary start value: success replaces it with 2, for the two entries under B,
           // and a failure must leave 77 in place.
           uint32_t count = 77;
           GUID* components = reinterpret_cast<GUID*>(0x10);
           const HRESULT result = cfxGetComponentsForBindingClass(Letter('B'), &count, &map, &components);
           // The array belongs to the caller only on success; after a failure the pointer may
           // still be the marker and must not be freed.
           if (result == S_OK) cfxFree(components);
           return HexResult(result) + " " + std::to_string(count);
         },
         "0 2", "8007000e 77"},
        {"enumerator clone",
         [] {
           return EnumeratorRun([](IcfxEnumObject* sequence) {
             // Unlike the text functions, Clone has to overwrite the marker with null when it
             // fails. The check below relies on that, as it releases any pointer that is not null.
             IcfxEnumObject* clone = reinterpret_cast<IcfxEnumObject*>(0x10);
             const HRESULT result = sequence->Clone(&clone);
             const std::string summary = HexResult(result) + (clone == nullptr ? " null" : " clone");
             if (clone != nullptr) clone->Release();
             return summary;
           });
         },
         "0 clone left 2 live 0", "8007000e null left 2 live 0"},
        {"enumerator clone of IDs",
         [] {
           return EnumeratorRun([](IcfxEnumObject* sequence) {
             IcfxEnumID* ids = nullptr;
             // The ID interface comes from the same enumerator, so its reference has to be
             // released as well before the objects can go.
             sequence->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&ids));
             IcfxEnumID* clone = reinterpret_cast<IcfxEnumID*>(0x10);
             const HRESULT result = ids->Clone(&clone);
             const std::string summary = HexResult(result) + (clone == nullptr ? " null" : " clone");
             if (clone != nullptr) clone->Release();
             ids->Release();
             return summary;
           });
         },
         "0 clone left 2 live 0", "8007000e null left 2 live 0"},
        {"enumerator IDs",
         [] {
           return EnumeratorRun([](IcfxEnumObject* sequence) {
             IcfxEnumID* ids = nullptr;
             sequence->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&ids));
             cfxID out[2] = {};
             // Stays 77 when the call fails. The count left afterwards shows the shared position:
             // taking one ID leaves 1 on the object interface too, and a failed call leaves 2.
             uint32_t fetched = 77;
             const HRESULT result = ids->Next(1, out, &fetched);
             ids->Release();
             return HexResult(result) + " " + std::to_string(fetched);
           });
         },
         "0 1 left 1 live 0", "8007000e 77 left 2 live 0"},
    };
    for (Site& site : cfxtest::StreamAndValueSites()) all.push_back(std::move(site));
    for (Site& site : cfxtest::ObserverSites()) all.push_back(std::move(site));
    for (Site& site : cfxtest::ChangeListSites()) all.push_back(std::move(site));
    return all;
  }();
  return sites;
}

void WriteHooks(const std::string& name, const char* action) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the refresh reads it. Opening it truncates the old contents, which keeps one hook
  // configured at a time.
  std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << name << "\n" << action << "=true\n";
  cfxRefreshHook();
}

// Fires every point of the given kind ("TestHookNT" or "TestHook") in turn.
void FireAll(const std::string& kind, const char* action) {
  // Opened once for all sites and reset after each firing, so that a set event can be put down to
  // the point just fired.
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  size_t fired = 0;
  for (const Site& site : Sites()) {
    SCOPED_TRACE(site.name);
    // The normal run does two jobs: it checks the expected text and collects the names of the
    // points to fire. The names are copied out before the failing runs begin.
    cfxtest::RecordHooks(true);
    EXPECT_EQ(site.run(), site.normal);
    cfxtest::RecordHooks(false);
    EXPECT_FALSE(lockdown.isSet());
    const std::vector<std::string> points = cfxtest::RecordedPoints(kind);
    // Each site must have a point of this kind. For "TestHook" a site may have none, and the check
    // at the end only asks that something fired at all.
    if (kind == "TestHookNT") {
      EXPECT_FALSE(points.empty()) << "no allocation site";
    }
    for (const std::string& point : points) {
      SCOPED_TRACE(point);
      WriteHooks(point, action);
      const std::string failed = site.run();
      // The second outcome is accepted only where a site declares one; everything else is compared
      // with the usual failed text, so a mismatch is reported against that.
      if (site.otherFailure.empty() || failed != site.otherFailure) {
        EXPECT_EQ(failed, site.failed);
      }
      EXPECT_TRUE(lockdown.isSet());
      lockdown.reset();
      // Replaces the fired point with a name that matches no point, so the next run shows both
      // that the hook is off and that the failure left no lasting damage.
      WriteHooks("none", action);
      EXPECT_EQ(site.run(), site.normal);  // nothing else acts
      ++fired;
    }
  }
  EXPECT_GT(fired, 0u);
}

// Starts this same binary again with only the child test selected. The variable is set after the
// fork, so the parent's environment stays as it was, and the child can enter its private
// installation without affecting the other tests.
int RunChild(const char* kind) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_TEST_POINT_KIND", kind, 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=TestPointChild.Run", static_cast<char*>(nullptr));
    // Reached only when the exec fails. _Exit leaves without running the exit handlers inherited
    // from the parent.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number, for example 139 for
  // signal 11, so a crash shows up as a number in the parent's comparison.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Does nothing in an ordinary run of the binary, where the variable is not set. As a child it
// passes its outcome to the parent through the exit code alone.
TEST(TestPointChild, Run) {
  const char* kind = std::getenv("CFX_TEST_POINT_KIND");
  if (kind == nullptr) GTEST_SKIP() << "runs only as the child of a test-point test";
  if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  if (std::string(kind) == "nt")
    FireAll("TestHookNT", "SimulateMemoryAllocationFailure");
  else
    FireAll("TestHook", "SimulateMemoryAllocationFailureAndThrow");
  // Expectation failures do not stop the run, so they are gathered here into one exit code.
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

// A point's name holds its source path from the top of the tree, so that a hook
// file written for one build fires in every other, wherever its tree lies.
TEST(TestPoints, AreNamedByTheirPathFromTheTopOfTheTree) {
  cfxtest::RecordHooks(true);
  for (const Site& site : Sites()) site.run();
  cfxtest::RecordHooks(false);
  const std::vector<std::string> points = cfxtest::RecordedPoints("TestHookNT");
  // Without this an empty recording would pass, as the loop below would check nothing.
  ASSERT_FALSE(points.empty());
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  for (const std::string& point : points) EXPECT_EQ(point.rfind("TestHookNT\"source/", 0), 0u) << point;
}

// The child does the firing. A machine that cannot give it a private installation skips the test
// instead of failing it.
TEST(TestPoints, EachAllocationSiteFailsCleanlyWhenItsPointFires) {
  const int got = RunChild("nt");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

// The same run with the other kind of point, whose action throws; any kind but "nt" selects it in
// the child.
TEST(TestPoints, AnAllocationFailingInsideALoopUndoesTheWholeStep) {
  const int got = RunChild("throw");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}
