// One table of engine failures inside every clone form and the deep copy under them:
// out of memory (the object cache too small at each size short of what the copy
// needs), each test point the copy reaches, and damaged data (the bytes of a text the
// copy reads cut off the file). The failure is the answer, no exception leaves, no object
// is left alive and, after the next commit, no record the failed copy made is in the
// file (the consistency walk and a count of each class's objects).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/objects/cfxCopyOrbPersist.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using orbtestpoints::ArmPoint;
using orbtestpoints::PointsReached;
using orbtestpoints::TakeLockdown;

const std::vector<int32_t> kClasses = {kConfiguredID, kDisplayedID, kDeviceID, kPCIBusID};

// One way of copying the source: a clone form through the object, or the deep copy
// of its record into a record the test adds (and removes again, as a clone does).
struct Form {
  const char* name;
  std::function<HRESULT(CcfxOrbObject* source, IcfxObject** out)> clone;
};

class CloneFailureTest : public ObjectModelTest {
 public:
  void SetUp() override {
    ObjectModelTest::SetUp();
    cacheSize = COrbRecyclable::GetCacheSize();
    reserveSize = COrbRecyclable::GetReserveSize();
  }
  void TearDown() override {
    COrbRecyclable::SetCacheSize(cacheSize, reserveSize);
    ObjectModelTest::TearDown();
  }

  // A new source: a device whose bus is a device whose bus is another, with PCI buses
  // among its and its bus's dependencies, and a display name written last so that
  // its bytes end the file. Committed; sourceID names it, counts holds the counts of
  // each class's objects with it.
  void Build() {
    std::vector<CcfxOrbObject*> made;
    const auto make = [&](int32_t classID) {
      made.push_back(NewObject(classID));
      return made.back();
    };
    CcfxOrbObject* source = make(kDeviceID);
    CcfxOrbObject* bus = make(kDeviceID);
    CcfxOrbObject* busBus = make(kDeviceID);
    std::vector<IcfxObject*> pci;
    for (int i = 0; i < 5; ++i) pci.push_back(static_cast<IcfxObjectWithOrbID*>(make(kPCIBusID)));
    ASSERT_EQ(source->SetReference(kBusTag, static_cast<IcfxObjectWithOrbID*>(bus)), S_OK);
    ASSERT_EQ(bus->SetReference(kBusTag, static_cast<IcfxObjectWithOrbID*>(busBus)), S_OK);
    ASSERT_EQ(source->SetReferenceArray(kDependencies, 4, pci.data()), S_OK);
    IcfxObject* busDependencies[] = {pci[0], pci[4]};
    ASSERT_EQ(bus->SetReferenceArray(kDependencies, 2, busDependencies), S_OK);
    DropPending();
    Commit();
    ASSERT_EQ(source->SetString(kDisplayNameTag, std::wstring(16384, L'n').c_str()), S_OK);
    DropPending();
    Commit();
    sourceID = source->GetRecord()->getID();
    textMark = 0;
    for (CcfxOrbObject* object : made) object->Release();
    Counts(counts);
  }

  void Counts(std::vector<int32_t>& out) {
    out.clear();
    for (int32_t classID : kClasses) out.push_back(CountOf(classID));
  }

  // A fresh storage over the file, the source loaded.
  CcfxOrbObject* Source() {
    Reopen();
    CcfxOrbObject* source = nullptr;
    EXPECT_EQ(storage->InternalGetObject(sourceID, &source), S_OK);
    return source;
  }

  // Runs form on a fresh source with arrange done just before; a failure must be
  // clean (the answer expected, nothing handed out, no object alive, nothing in the
  // pending list, nothing new in the file after a commit). Answers the result.
  HRESULT Run(const Form& form, const std::function<void()>& arrange, HRESULT expected,
              const std::function<void()>& restore = {}) {
    CcfxOrbObject* source = Source();
    if (source == nullptr) return E_FAIL;
    const size_t outbound = StorageTestAccess::Outbound(*storage);
    DropPending();
    arrange();
    IcfxObject* out = reinterpret_cast<IcfxObject*>(1);
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = form.clone(source, &out));
    if (restore) restore();
    if (SUCCEEDED(hr)) {
      if (out != nullptr) out->Release();
      source->Release();
      // The clone is not part of what the next run starts from.
      EXPECT_EQ(storage->Revert(), S_OK);
      return hr;
    }
    EXPECT_EQ(hr, expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(StorageTestAccess::Outbound(*storage), outbound) << "an object of the failed clone is alive";
    EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_FALSE);
    source->Release();
    Commit();
    Reopen();
    std::vector<int32_t> now;
    Counts(now);
    EXPECT_EQ(now, counts) << "records of the failed clone stayed";
    EXPECT_TRUE(orbtest::CheckConsistency(database, kClasses));
    return hr;
  }

  std::vector<Form> Forms() {
    // The destination is made and removed as the storage's clone does it.
    const auto deepCopy = [this](CcfxOrbObject* source, IcfxObject** out) -> HRESULT {
      *out = nullptr;
      TOrbSwizzler<COrbPersistBase> destination;
      try {
        COrbPersistBase::GetByClassID(destination, kDeviceID, nullptr);
        database->addObject(destination, true, nullptr);
      } catch (int32_t) {
        return E_OUTOFMEMORY;
      }
      CcfxOrbRecordCopy copy(true, true);
      const HRESULT failure = copy.Run(source->GetRecord(), destination);
      if (SUCCEEDED(failure)) {
        copy.Keep();
        return S_OK;
      }
      try {
        database->removeObject(destination, true);
      } catch (int32_t) {
        ADD_FAILURE() << "the destination could not be removed";
      }
      return failure;
    };
    return {
        {"Clone", [](CcfxOrbObject* s, IcfxObject** out) { return s->Clone(0, out); }},
        {"Clone2", [](CcfxOrbObject* s, IcfxObject** out) { return s->Clone2(0, out); }},
        {"Clone3 shallow", [](CcfxOrbObject* s, IcfxObject** out) { return s->Clone3(0, 0, out); }},
        {"Clone3 deep references", [](CcfxOrbObject* s, IcfxObject** out) { return s->Clone3(1, 0, out); }},
        {"Clone3 deep", [](CcfxOrbObject* s, IcfxObject** out) { return s->Clone3(1, 1, out); }},
        {"deep copy", deepCopy},
    };
  }

  // Out of memory: the cache and its hard bound set to what the loaded source uses
  // plus a little more at each run, until the copy fits (spills included). Answers
  // how many runs failed.
  int OutOfMemory(const Form& form) {
    int failed = 0;
    for (int32_t extra = 0;; extra += 256) {
      SCOPED_TRACE("cache " + std::to_string(extra) + " bytes over use");
      const auto shrink = [&] {
        COrbRecyclable::SetHardBound(0);
        try {
          COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed() + extra, 0);
        } catch (int32_t) {
          // Nothing could be recycled down to the size: it holds all the same.
        }
      };
      const HRESULT hr = Run(form, shrink, E_OUTOFMEMORY, [&] {
        COrbRecyclable::SetHardBound(-1);
        COrbRecyclable::SetCacheSize(cacheSize, reserveSize);
      });
      TakeLockdown();
      if (SUCCEEDED(hr) || extra > (1 << 20)) break;
      ++failed;
    }
    return failed;
  }

  // Each test point the form reaches, fired in turn: E_OUTOFMEMORY and nothing left,
  // or, where the point's failure is one the operation may pass over, a whole clone.
  int TestPoints(const Form& form) {
    std::vector<std::string> points;
    for (const char* kind : {"TestHookNT", "TestHook"}) {
      CcfxOrbObject* source = Source();
      if (source == nullptr) return 0;
      IcfxObject* out = nullptr;
      const std::vector<std::string> reached = PointsReached(kind, [&] { EXPECT_EQ(form.clone(source, &out), S_OK); });
      if (out != nullptr) out->Release();
      source->Release();
      EXPECT_EQ(storage->Revert(), S_OK);
      points.insert(points.end(), reached.begin(), reached.end());
    }
    int failed = 0;
    for (const std::string& point : points) {
      SCOPED_TRACE(point);
      if (FAILED(Run(form, [&] { ArmPoint(point); }, E_OUTOFMEMORY, [] { ArmPoint("none"); }))) ++failed;
      TakeLockdown();
    }
    return failed;
  }

  // Damaged data: the source's display name lies at the end of the file, and the
  // file is cut a little past where its bytes begin; reading them fails inside every
  // copy. The next open sees the shorter file.
  int DamagedData(const Form& form) {
    if (textMark == 0) {
      CcfxOrbObject* source = Source();
      if (source == nullptr) return 0;
      auto* text = static_cast<EOrbBlob*>(source->GetRecord()->getValuePtr(kDisplayNameTag, kOrbBlobUnicodeType));
      textMark = text != nullptr ? text->getMark() : 0;
      source->Release();
      struct stat info {};
      EXPECT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_GE(uint64_t(info.st_size), uint64_t(textMark) + 16384 * sizeof(wchar_t)) << "the text does not end the file";
      if (textMark == 0) return 0;
    }
    EXPECT_EQ(::truncate(path.c_str(), off_t(textMark) + 4096), 0);
    return FAILED(Run(form, [] {}, CFX_E_DATABASE)) ? 1 : 0;
  }

  int32_t sourceID = 0;
  uint32_t textMark = 0;
  std::vector<int32_t> counts;
  int32_t cacheSize = 0;
  int32_t reserveSize = 0;
};

// The three kinds of engine failure, each inside every form, each kind over a source
// of its own. The file is cut last: nothing after it could read a source whole.
TEST_F(CloneFailureTest, EngineFailuresInsideEveryFormFailCleanly) {
  TakeLockdown();
  const struct {
    const char* name;
    int (CloneFailureTest::*fail)(const Form& form);
  } kinds[] = {
      {"out of memory", &CloneFailureTest::OutOfMemory},
      {"test points", &CloneFailureTest::TestPoints},
      {"damaged data", &CloneFailureTest::DamagedData},
  };
  for (const auto& kind : kinds) {
    Build();
    for (const Form& form : Forms()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + form.name);
      EXPECT_GT((this->*kind.fail)(form), 0) << "no run failed";
      TakeLockdown();
    }
  }
}

}  // namespace
}  // namespace cfxtest
