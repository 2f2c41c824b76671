// Every fault-injection point that an object-model operation passes, fired in
// turn: the operation answers E_OUTOFMEMORY, hands out nothing, changes
// nothing, and the lockdown event is set.
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxMemory.h"
#include "support/Lockdown.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

// Names in the order they were passed, repeats included; PointsReached removes the repeats.
std::vector<std::string> g_reached;
bool g_recording = false;
// The one point that acts. It fires on every pass, not just the first, until the name is cleared.
std::string g_armed;

}  // namespace

// This program's own points: recorded while asked, and the armed one acts (a
// non-throwing point answers 1, a throwing one throws std::bad_alloc).
extern "C" int32_t cfxTestHook(const char* name) {
  if (name == nullptr) return 0;
  // Recording comes before the armed check, so a point is noted whether or not it then fires.
  if (g_recording) g_reached.emplace_back(name);
  if (g_armed != name) return 0;
  // The prefix decides how a point fails: these ten characters mark the ones whose caller tests a
  // return value and does not expect an exception.
  if (std::strncmp(name, "TestHookNT", 10) == 0) return 1;
  throw std::bad_alloc();
}

namespace cfxtest {
namespace {

// Runs the call once and gives each point once, in the order first reached. Only points on the
// path actually taken are found, so the call should be the same one that is later run with a point
// armed.
std::vector<std::string> PointsReached(const std::function<void()>& call) {
  g_reached.clear();
  g_recording = true;
  call();
  g_recording = false;
  std::vector<std::string> points;
  for (const std::string& name : g_reached)
    if (std::find(points.begin(), points.end(), name) == points.end()) points.push_back(name);
  return points;
}

// Reads the event and resets it, so each call answers only for what happened since the one before.
bool TakeLockdown() {
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  const bool set = lockdown.isSet();
  lockdown.reset();
  return set;
}

// A missing value, a null blob and an empty one all give an empty vector. The bytes are copied, so
// a later write to the record cannot alter a result taken earlier.
std::vector<unsigned char> StoredBytesIfAny(COrbPersistBase* record, uint32_t tag) {
  EOrbBlob* blob = nullptr;
  if (!record->getValue(tag, kOrbBlobType, &blob) || blob == nullptr || blob->getLength() <= 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(blob->getBlob());
  return std::vector<unsigned char>(bytes, bytes + blob->getLength());
}

// Releases whatever was handed out, on success as well, so a site leaks nothing. Leftover is
// written only when there is an object; otherwise the caller's false stands.
template <class T>
HRESULT Handed(HRESULT hr, T*& out, bool& leftover) {
  if (out != nullptr) {
    leftover = FAILED(hr);
    out->Release();
  }
  return hr;
}

struct Site {
  const char* name;
  // Runs the operation; leftover is set when a failure handed something out
  // or changed the record or the pending list.
  std::function<HRESULT(bool& leftover)> run;
};

TEST_F(ObjectModelTest, EachFaultPointFailsItsOperationCleanly) {
  // The stored record is kept beside the object, so its bytes can be compared without going
  // through the code under test.
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* object = NewObject(kResourceExpertID, &record);
  static wchar_t a[] = L"a";
  static wchar_t bc[] = L"bc";
  static wchar_t* names[] = {a, bc};
  ASSERT_EQ(object->SetStringArray(kPnPNamesTag, 2, names), S_OK);
  CcfxOrbClass* expert = ClassOf(kResourceExpertID);
  {
    EOrbBlob blob;
    // Two one-letter strings, each with its terminating zero, written straight to the class's
    // record as a blob.
    const wchar_t units[] = {L'x', 0, L'y', 0};
    blob.createBlob(units, int32_t(sizeof units));
    const EOrbBlob* slot = &blob;
    ASSERT_TRUE(expert->GetRecord()->setValue(kPnPNamesTag, kOrbBlobType, &slot));
  }
  TOrbSwizzler<COrbPersistBase> target = AddRecord(kDisplayedID);
  SetDependencies(expert->GetRecord(), {target->getID()});
  // The setup writes have left entries in the pending list. They must go first, because
  // unchanged() takes any entry as a sign of a write that got through.
  DropPending();
  const std::vector<unsigned char> names0 = StoredBytesIfAny(record, kPnPNamesTag);

  IcfxEnumAttributeID* attributes = nullptr;
  IcfxEnumAttributeID* own = nullptr;
  // Made before any point is armed; the last two sites clone them again and again.
  ASSERT_EQ(expert->EnumAttributes(&attributes), S_OK);
  ASSERT_EQ(expert->EnumMetaAttributes(&own), S_OK);
  // Covers both traces a write can leave: the stored bytes and the pending list.
  auto unchanged = [&] { return StoredBytesIfAny(record, kPnPNamesTag) == names0 && Modifies().empty(); };
  const std::vector<Site> sites = {
      {"object attributes", [&](bool& left) {
         IcfxEnumAttributeID* e = nullptr;
         return Handed(object->EnumAttributes(&e), e, left);
       }},
      {"object blob", [&](bool& left) {
         IcfxBlob* b = nullptr;
         return Handed(object->GetBlob(kPnPNamesTag, &b), b, left);
       }},
      {"object string array read", [&](bool& left) {
         wchar_t* out[2] = {};
         uint32_t count = 0;
         const HRESULT hr = object->GetStringArray(kPnPNamesTag, 2, out, &count);
         // A failure must neither report a count nor leave a string in the first slot.
         left = FAILED(hr) && (count != 0 || out[0] != nullptr);
         for (uint32_t i = 0; i < count; ++i) cfxFree(out[i]);
         return hr;
       }},
      {"object string array write", [&](bool& left) {
         static wchar_t z[] = L"z";
         wchar_t* one[] = {z};
         const HRESULT hr = object->SetStringArray(kPnPNamesTag, 1, one);
         left = FAILED(hr) && !unchanged();
         // The unarmed run really writes, so the two names are put back and the list emptied;
         // otherwise each later comparison with names0 would fail.
         if (SUCCEEDED(hr)) {
           object->SetStringArray(kPnPNamesTag, 2, names);
           DropPending();
         }
         return hr;
       }},
      {"object u32 write through the change list", [&](bool& left) {
         uint32_t before = 0;
         object->GetU32(kGroupTag, &before);
         // One more than the present value, so that the write is a real change.
         const HRESULT hr = object->SetU32(kGroupTag, before + 1);
         uint32_t after = 0;
         object->GetU32(kGroupTag, &after);
         left = FAILED(hr) && (after != before || !Modifies().empty());
         // Dropped after success and failure alike, so that one run's entry is not blamed on the
         // next.
         DropPending();
         return hr;
       }},
      {"class attributes", [&](bool& left) {
         IcfxEnumAttributeID* e = nullptr;
         return Handed(expert->EnumAttributes(&e), e, left);
       }},
      {"class own attributes", [&](bool& left) {
         IcfxEnumAttributeID* e = nullptr;
         return Handed(expert->EnumMetaAttributes(&e), e, left);
       }},
      {"class meta-attribute", [&](bool& left) {
         IcfxMetaAttribute* m = nullptr;
         return Handed(expert->GetMetaAttribute(kGroupTag, &m), m, left);
       }},
      {"class blob", [&](bool& left) {
         IcfxBlob* b = nullptr;
         return Handed(expert->GetBlob(kPnPNamesTag, &b), b, left);
       }},
      {"class reference array", [&](bool& left) {
         IcfxObject* out[2] = {};
         uint32_t count = 0;
         const HRESULT hr = expert->GetReferenceArray(0xEEC00005, 2, out, &count);
         left = FAILED(hr) && (count != 0 || out[0] != nullptr);
         for (uint32_t i = 0; i < count; ++i) out[i]->Release();
         return hr;
       }},
      {"class types", [&](bool& left) {
         cfxID unrelated = CoreClassGuid(kDeviceID);
         // Starts at 5 so that a failure has to set it to -1 itself.
         int32_t index = 5;
         const HRESULT hr = expert->IsType(1, &unrelated, &index);
         left = FAILED(hr) && index != -1;
         // S_FALSE, the class not being of that type, is the normal answer here; it becomes S_OK
         // because the loop expects that from each unarmed run.
         return hr == S_FALSE ? S_OK : hr;
       }},
      {"class stream", [&](bool&) {
         CcfxOutputStream out;
         return expert->Save(&out);
       }},
      {"attribute enumerator clone", [&](bool& left) {
         IcfxEnumAttributeID* copy = nullptr;
         return Handed(attributes->Clone(&copy), copy, left);
       }},
      {"own-attribute enumerator clone", [&](bool& left) {
         IcfxEnumAttributeID* copy = nullptr;
         return Handed(own->Clone(&copy), copy, left);
       }},
  };
  TakeLockdown();
  size_t fired = 0;
  for (const Site& site : sites) {
    SCOPED_TRACE(site.name);
    bool leftover = false;
    // The first run has nothing armed: it must succeed, and it collects the points to fire.
    std::vector<std::string> points = PointsReached([&] { EXPECT_EQ(site.run(leftover), S_OK); });
    // Only points of the object model and of the change list it appends to;
    // the storage's own are its tests' business.
    std::erase_if(points, [](const std::string& p) {
      // A name with /Orb/objects/ in it stays, one with /Orb/storage/CcfxOrbStorage goes, and one
      // outside /Orb/ stays only if it names CcfxChangeList.
      return p.find("/Orb/storage/CcfxOrbStorage") != std::string::npos ||
             (p.find("/Orb/") == std::string::npos && p.find("CcfxChangeList") == std::string::npos);
    });
    // With no points the loop below would pass without testing anything.
    EXPECT_FALSE(points.empty());
    TakeLockdown();
    for (const std::string& point : points) {
      SCOPED_TRACE(point);
      g_armed = point;
      // Reset for each point, since Handed does not write false when nothing was handed out.
      leftover = false;
      EXPECT_EQ(site.run(leftover), E_OUTOFMEMORY);
      // Disarmed before the checks, so that nothing they call can fire the point again.
      g_armed.clear();
      EXPECT_FALSE(leftover);
      // Taking the event also resets it, so the next point has to set it anew.
      EXPECT_TRUE(TakeLockdown());
      ++fired;
    }
  }
  EXPECT_GE(fired, sites.size());
  attributes->Release();
  own->Release();
  expert->Release();
  object->Release();
}

}  // namespace
}  // namespace cfxtest
