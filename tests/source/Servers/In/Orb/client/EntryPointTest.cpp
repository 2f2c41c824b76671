// The library's entry point for in-process callers, over the real registrar and a
// real default database in a process of its own (the singleton lives until its
// process ends). A program of its own for this: a process that an earlier test put
// in lockdown would refuse every facade call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/config/cfxSingleton.h"
#include "source/Servers/In/Orb/config/cfxinorb.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/config/ConfigInstallation.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

IcfxConfiguration* const kUntouchedConfiguration = reinterpret_cast<IcfxConfiguration*>(0x1234);

// Options for the default storage.
cfxStartupOptions Options(uint32_t mode, uint32_t flags) {
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = flags;
  options.mode = mode;
  return options;
}

// Every caller but the server gets a facade of its own over the one server
// configuration; the mode counts only with its flag.
TEST(ClientEntryPoint, InProcessCallersGetFacadesOfTheirOwn) {
  CFX_IN_INSTALLATION([] {
    IcfxConfiguration* shared = nullptr;
    cfxStartupOptions inside = Options(0, CFX_STARTUP_NAME | CFX_STARTUP_MODE);
    ASSERT_EQ(GetSingletonConfiguration(&inside, &shared), S_OK);
    const uint32_t before = References(shared);
    cfxStartupOptions inProcess = Options(0, CFX_STARTUP_NAME | CFX_STARTUP_MODE);
    cfxStartupOptions unflagged = Options(CFX_MODE_SERVER, CFX_STARTUP_NAME);
    IcfxConfiguration* first = nullptr;
    IcfxConfiguration* second = nullptr;
    ASSERT_EQ(cfxinGetConfiguration2(&inProcess, &first), S_OK);
    ASSERT_EQ(cfxGetConfiguration2(&unflagged, &second), S_OK);
    EXPECT_NE(first, shared);
    EXPECT_NE(first, second);
    cfxID ids[3] = {};
    IcfxConfiguration3* each[3] = {};
    IcfxConfiguration* all[3] = {shared, first, second};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(all[i]->QueryInterface(IID_IcfxConfiguration3, reinterpret_cast<void**>(&each[i])), S_OK);
      EXPECT_EQ(each[i]->GetConfigurationID(&ids[i]), S_OK);
      each[i]->Release();
    }
    EXPECT_FALSE(cfxIsEqualGuid(ids[0], ids[1]));
    EXPECT_FALSE(cfxIsEqualGuid(ids[1], ids[2]));
    EXPECT_FALSE(cfxIsEqualGuid(ids[0], ids[2]));
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(References(shared), before) << "each facade gave its references back";

    // Each allocation of the making fails in turn: out of memory, and the server's
    // count as it was.
    cfxStartupOptions named = Options(0, CFX_STARTUP_NAME | CFX_STARTUP_MODE | CFX_STARTUP_CLIENTNAME);
    named.clientName = const_cast<wchar_t*>(L"client");
    IcfxConfiguration* facade = nullptr;
    const std::vector<std::string> points = orbtestpoints::PointsReached("TestHookNT", [&] {
      ASSERT_EQ(cfxinGetConfiguration2(&named, &facade), S_OK);
      facade->Release();
    });
    size_t tried = 0;
    for (const std::string& point : points) {
      if (point.find("client/") == std::string::npos && point.find("cfxinorb.cpp") == std::string::npos) continue;
      SCOPED_TRACE(point);
      ++tried;
      orbtestpoints::ArmPoint(point);
      facade = kUntouchedConfiguration;
      EXPECT_EQ(cfxinGetConfiguration2(&named, &facade), E_OUTOFMEMORY);
      orbtestpoints::ArmPoint("none");
      EXPECT_EQ(facade, nullptr);
      EXPECT_EQ(References(shared), before);
    }
    EXPECT_EQ(tried, 3u) << "the facade, its client name and its change-list notifier";
    shared->Release();
  });
}

}  // namespace
}  // namespace cfxtest
