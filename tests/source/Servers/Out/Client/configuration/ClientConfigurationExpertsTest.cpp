// Resource-expert runs through the program's cfxd, whose experts are the test
// expert library installed as plug-ins: one adds objects, one fails. Another
// client process runs them; it and this process are told the experts' adds and
// read them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/configuration/ServiceExperts.h"

namespace outtest {
namespace {

[[maybe_unused]] const bool g_configured = [] {
  ConfigureServiceExperts();
  return true;
}();

cfxID ParseID(const std::string& text) {
  const std::wstring wide(text.begin(), text.end());
  cfxID id{};
  EXPECT_EQ(cfxParseGuid(wide.c_str(), &id), S_OK) << text;
  return id;
}

TEST(ServiceExperts, AnAddingAndAFailingExpertTheAddsReachBothProcesses) {
  CFX_REQUIRE_RUNNING_SERVICE();
  UseService(RunningService::Get());
  ScriptServiceExperts(0);
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* b = OpenPrivate(&opened);
  ASSERT_EQ(opened, S_OK);
  Recorder recorder;
  {
    Watching watching(b, recorder);
    ASSERT_TRUE(watching.added());

    // Two passes: the adding expert makes one device in each; the failing one
    // refuses both and only its own changes (none) are undone.
    const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT,
                                    {"experts", "2", Braced(kAddingExpert), Braced(kFailingExpert)}, "experts");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::vector<cfxID> added;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "experts 0x0004031b") << "CFX_S_SOMEEXPERTSFAILED";
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string what, id, read;
      words >> what >> id >> read;
      EXPECT_EQ(what, "added");
      EXPECT_EQ(read, "0x00000000") << "the running process reads " << id;
      added.push_back(ParseID(id));
    }
    ASSERT_EQ(added.size(), 2u) << run.out;
    EXPECT_NE(Braced(added[0]), Braced(added[1]));
    for (const cfxID& id : added) {
      EXPECT_TRUE(recorder.WaitFor("added " + Tag(id))) << testing::PrintToString(recorder.Events());
      IcfxObject* object = nullptr;
      ASSERT_EQ(b->GetObject(id, &object), S_OK);
      cfxID device = kDeviceClass;
      int32_t index = -1;
      EXPECT_EQ(object->IsType(1, &device, &index), S_OK) << "a device";
      object->Release();
    }
  }
  Primary(b)->Release();
}

// The service library's one test point in the file that makes replies of
// committed lists (the reply's allocation), read from the library as compiled.
std::string ReplyPointName() {
  std::ifstream file(RunningService::libraryPath(), std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> found;
  for (size_t at = all.find("TestHookNT\""); at != std::string::npos; at = all.find("TestHookNT\"", at + 1)) {
    const std::string point(all.c_str() + at);
    if (point.find("Out/Server/CcfxRpcContextLists.cpp\"") != std::string::npos) found.push_back(point);
  }
  return found.size() == 1 ? found.front() : std::string();
}

// A run the configuration took stands when its reply cannot be made: the
// caller hears it succeeded, not that it failed. (The failure sets the
// service's lockdown, as every allocation failure does, so nothing further is
// served until it starts again.)
TEST(ServiceExperts, ARunWhoseReplyCannotBeMadeStandsForItsCaller) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const std::string point = ReplyPointName();
  ASSERT_FALSE(point.empty()) << "the reply's test point is in the service library once";
  RunningService& service = RunningService::Get();
  ASSERT_TRUE(service.relaunchWithHooks("[Hook]\nName=" + point + "\nSimulateMemoryAllocationFailure=true\n"));
  UseService(service);
  ScriptServiceExperts(0);
  const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"experts", "0", Braced(kAddingExpert)}, "reply");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream lines(run.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "experts 0x00000000") << "the run stands";
  EXPECT_TRUE(service.relaunchWithHooks(""));
}

}  // namespace
}  // namespace outtest
