// The resource-expert wrapper: which interface of the expert each call reaches
// online and offline, what a throwing or missing expert leaves, the trace
// records, and the synchronisation context and plug-and-play texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "support/Tracer.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {
namespace {

using namespace catalogue;
using expertscript::Action;
using expertscript::Scripted;

// Traces the categories to standard error, captured until Take.
class WrapperTest : public ExpertTest {
 protected:
  // The wrapper of a catalogue component (the manager keeps it).
  CcfxCfgResourceExpert* Wrapper(const GUID& id) {
    cfxComponent2 record{};
    EXPECT_EQ(registrar->GetComponent(id, &record), S_OK);
    CcfxCfgComponent component(record);
    CcfxCfgResourceExpert* wrapper = nullptr;
    // Getting a wrapper does not load the expert's library, so this succeeds even for a component
    // whose file is missing. Loading waits for the first operation that needs the expert, which
    // lets a test script it after this call.
    EXPECT_EQ(Manager().GetResourceExpert(component, 3, &wrapper), S_OK);
    return wrapper;
  }
  IcfxConfiguration* View() { return ConfigurationTestAccess::View(*configuration); }
};

// Each operation by name, with fixed arguments.
HRESULT Call(CcfxCfgResourceExpert* w, IcfxConfiguration* view, const std::string& operation) {
  // Takes operations by name so that the tables below can list them. The version pairs are 1 to 2
  // for an upgrade and 2 to 1 for a downgrade, and an unknown name fails the test instead of
  // passing as a call that did nothing.
  if (operation == "Initialize") return w->InitializeForConfiguration(view, nullptr);
  if (operation == "Finalize") return w->FinalizeForConfiguration(view);
  if (operation == "Add") return w->AddResourceForObject(nullptr, nullptr);
  if (operation == "Remove") return w->RemoveResourceForObject(nullptr, nullptr);
  if (operation == "PlugAndPlay") return w->PlugAndPlayAction(1, 2, nullptr);
  if (operation == "Synchronize") return w->SynchronizeToConfiguration(view, 4, 0, 0, nullptr);
  if (operation == "Upgrade") return w->UpgradeResources(view, 0, kLoose, 1, 2);
  if (operation == "Downgrade") return w->DowngradeResources(view, 0, kLoose, 2, 1);
  ADD_FAILURE() << operation;
  return E_FAIL;
}

TEST_F(WrapperTest, EachCallReachesTheNewestInterfaceOnlineAndTheOfflineOneOffline) {
  struct Case {
    BOOL offline;
    uint32_t interfaces;
    const char* operation;
    const char* reached;  // null: no call, S_OK
  };
  // The interface bits decide the target. With kSecond alone an upgrade reaches Upgrade, and
  // adding kThird moves it to Upgrade2; a downgrade needs more than these two and is otherwise
  // skipped with S_OK. Offline, the offline interface wins even when kSecond is present, and
  // without it the configuration calls do nothing. PlugAndPlay is the exception, since it reaches
  // the expert offline without that interface.
  const Case cases[] = {
      {0, 0, "Initialize", "Initialize"},
      {0, 0, "Synchronize", "Synchronize"},
      {0, expertscript::kSecond, "Synchronize", "Synchronize2"},
      {0, 0, "Upgrade", nullptr},
      {0, expertscript::kSecond, "Upgrade", "Upgrade"},
      {0, expertscript::kSecond | expertscript::kThird, "Upgrade", "Upgrade2"},
      {0, expertscript::kSecond | expertscript::kThird, "Downgrade", nullptr},
      {0, expertscript::kEvery, "Downgrade", "Downgrade2"},
      {0, expertscript::kEvery, "Add", "Add"},
      {1, 0, "Initialize", nullptr},
      {1, 0, "Add", nullptr},
      {1, 0, "Remove", nullptr},
      {1, 0, "Synchronize", nullptr},
      {1, 0, "PlugAndPlay", "PlugAndPlay"},
      {1, expertscript::kOffline, "Initialize", "offline:Initialize"},
      {1, expertscript::kOffline, "Add", "offline:Add"},
      {1, expertscript::kOffline | expertscript::kSecond, "Synchronize", "offline:Synchronize"},
      {1, expertscript::kOffline, "Finalize", "offline:Finalize"},
  };
  for (const BOOL offline : {0, 1}) {
    Attach(offline);
    for (const Case& c : cases) {
      if (c.offline != offline) continue;
      SCOPED_TRACE(std::string(c.operation) + (offline ? " offline" : " online") + " " +
                   std::to_string(c.interfaces));
      // Scripted before the expert is loaded, so that it is created with the interfaces of this
      // row.
      script.Script(kPlain, Scripted(S_OK, true, c.interfaces));
      // A wrapper per case: a new configuration's manager makes its own.
      Detach();
      Attach(offline);
      CcfxCfgResourceExpert* wrapper = Wrapper(kPlain);
      // Loaded first: loading initialises the expert once.
      wrapper->SupportsUpdateResources();
      // Loading has already called Initialize once. Clearing the record here means that an
      // Initialize seen afterwards comes from the tested operation.
      script.ClearCalls(kPlain);
      EXPECT_EQ(Call(wrapper, View(), c.operation), S_OK);
      std::vector<std::string> calls = script.Seen(kPlain).calls;
      // Creation and the filter query belong to loading and caching, not to the operation under
      // test.
      std::erase_if(calls, [](const std::string& call) { return call == "Create" || call == "QueryFilter"; });
      EXPECT_EQ(calls, c.reached != nullptr ? std::vector<std::string>{c.reached} : std::vector<std::string>{});
    }
    Detach();
  }
}

// An expert with kSecond but not kThird can be upgraded only through the older function. The call
// still succeeds, and the two version numbers must arrive in the order old, new.
TEST_F(WrapperTest, TheDeprecatedUpgradeIsTracedAsAWarning) {
  Attach();
  script.Script(kPlain, Scripted(S_OK, true, expertscript::kSecond));
  CcfxCfgResourceExpert* wrapper = Wrapper(kPlain);
  CapturedTrace trace(kCfTraceNote);
  EXPECT_EQ(wrapper->UpgradeResources(View(), 0, kLoose, 1, 2), S_OK);
  EXPECT_NE(trace.Take().find("Warning: Expert using deprecated UpgradeResources function--should update to "
                              "UpgradeResources2 function"),
            std::string::npos);
  EXPECT_EQ(script.Seen(kPlain).numbers, (std::vector<uint32_t>{1, 2}));
}

TEST_F(WrapperTest, AThrowingExpertIsDisabledAndNeverCalledAgain) {
  Attach();
  const char* operations[] = {"Add", "Remove", "PlugAndPlay", "Synchronize", "Initialize", "Finalize"};
  // The first name is the operation called, the second the expert's step that throws. With every
  // interface offered, Synchronize arrives as Synchronize2, so the throw has to be scripted there
  // to be met.
  const std::pair<const char*, const char*> throwers[] = {{"Add", "Add"}, {"Synchronize", "Synchronize2"}};
  for (const auto& [thrower, step] : throwers) {
    SCOPED_TRACE(thrower);
    // A disabled wrapper stays with its manager. A new configuration brings a new manager, so the
    // second round starts with a wrapper that is not disabled.
    Detach();
    Attach();
    script.Script(kPlain, Scripted(S_OK, true, expertscript::kEvery));
    script.SetStep(kPlain, step, {Action::kThrow, S_OK});
    CcfxCfgResourceExpert* wrapper = Wrapper(kPlain);
    CapturedTrace trace(kCfTraceUnexpected);
    // The throwing call itself reports E_UNEXPECTED; the calls after it are answered with
    // CFX_E_EXPERTDISABLED by the wrapper, without reaching the expert.
    EXPECT_EQ(Call(wrapper, View(), thrower), E_UNEXPECTED);
    const std::string text = trace.Take();
    EXPECT_NE(text.find("Caught unexpected exception!"), std::string::npos) << text;
    // The entry record appears although API tracing is off, so the arguments of the failing call
    // can be read from a log that holds nothing but unexpected errors.
    EXPECT_NE(text.find("> Func: HRESULT CcfxCfgResourceExpert::"), std::string::npos)
        << "the failing call's arguments reach the log: " << text;
    // Taken after the throw and compared once the other operations have been tried, so a single
    // further call into the expert shows as a difference.
    const std::vector<std::string> calls = script.Seen(kPlain).calls;
    for (const char* operation : operations) EXPECT_EQ(Call(wrapper, View(), operation), CFX_E_EXPERTDISABLED);
    EXPECT_EQ(wrapper->ImportObject(nullptr), CFX_E_EXPERTDISABLED);
    // Only the filter, never asked before, may still be asked for once.
    std::vector<std::string> after = script.Seen(kPlain).calls;
    std::erase(after, "QueryFilter");
    EXPECT_EQ(after, calls) << "the plug-in was called again";
  }
}

TEST_F(WrapperTest, LoadingFailuresAndTheLoadTimeInitialisation) {
  Attach();
  struct Case {
    const char* what;
    GUID component;
    expertscript::Step initialize;
    HRESULT first, second;
  };
  // A library or entry point that cannot be loaded fails once with E_FAIL and then counts as
  // disabled. An Initialize that returns an error is tolerated and the requested call goes ahead,
  // whereas one that throws disables the expert: the error code and the exception are deliberately
  // not treated alike.
  const Case cases[] = {
      {"missing library", kMissingFile, {}, E_FAIL, CFX_E_EXPERTDISABLED},
      {"missing entry point", kNoEntry, {}, E_FAIL, CFX_E_EXPERTDISABLED},
      {"failing initialisation: loaded all the same", kPlain, {Action::kAnswer, E_ACCESSDENIED}, S_OK, S_OK},
      {"throwing initialisation: disabled", kDeviceA, {Action::kThrow, S_OK}, E_UNEXPECTED, CFX_E_EXPERTDISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script.Script(c.component, Scripted(S_OK, true, expertscript::kSecond));
    script.SetStep(c.component, "Initialize", c.initialize);
    CcfxCfgResourceExpert* wrapper = Wrapper(c.component);
    // Finalizing must not trigger a load. If it did, the load failure would be used up here and
    // the first Synchronize below would answer CFX_E_EXPERTDISABLED instead of E_FAIL.
    EXPECT_EQ(wrapper->FinalizeForConfiguration(View()), S_OK) << "a wrapper never loaded finalizes nothing";
    EXPECT_EQ(Call(wrapper, View(), "Synchronize"), c.first);
    EXPECT_EQ(Call(wrapper, View(), "Synchronize"), c.second);
  }
  EXPECT_EQ(script.Count(kPlain, "Initialize"), 1) << "initialised once, at load";
  // Both Synchronize calls arrive although Initialize failed, and the single Initialize above
  // shows that the second call does not retry it.
  EXPECT_EQ(script.Count(kPlain, "Synchronize2"), 2);
}

TEST_F(WrapperTest, TheFilterIsAskedOnceAndItsThrowDisablesNothing) {
  Attach();
  script.Script(kPlain, Scripted(S_OK, true, expertscript::kFilter));
  script.SetStep(kPlain, "QueryFilter", {Action::kThrow, S_OK});
  CcfxCfgResourceExpert* wrapper = Wrapper(kPlain);
  IcfxImportExportFilter* filter = nullptr;
  // Asking for the filter directly reports the exception as E_UNEXPECTED. The wrapper remembers
  // that there is no usable filter, so the import and export below answer S_FALSE without a second
  // query, and the query count stays at 1.
  EXPECT_EQ(wrapper->CacheFilterInterface(&filter), E_UNEXPECTED);
  EXPECT_EQ(wrapper->ImportObject(nullptr), S_FALSE);
  EXPECT_EQ(wrapper->ExportObject(nullptr), S_FALSE);
  EXPECT_FALSE(wrapper->IsDisabled());
  EXPECT_EQ(script.Count(kPlain, "QueryFilter"), 1);
  // The remaining operations still reach the expert, because a throw from the filter query is kept
  // apart from the disabled state.
  EXPECT_EQ(Call(wrapper, View(), "Add"), S_OK);

  script.Script(kDeviceA, Scripted(S_OK, true, 0));
  CcfxCfgResourceExpert* without = Wrapper(kDeviceA);
  EXPECT_EQ(without->ImportObject(nullptr), S_FALSE) << "an expert without a filter";
  EXPECT_EQ(without->ImportOldObject(nullptr, 1, 2), S_FALSE);
}

// A pointer as the tracer's generic printer writes it.
std::string Printed(const void* pointer) {
  // Goes through a stream, as the text of a pointer is left to the library and a fixed format
  // could differ from the trace.
  std::ostringstream stream;
  stream << pointer;
  return stream.str();
}

TEST_F(WrapperTest, EveryTracedStepWritesItsEntryAndExitRecordWordForWord) {
  Attach();
  script.Script(kPlain, Scripted(S_OK, true, expertscript::kEvery));
  script.SetStep(kPlain, "Add", {Action::kAnswer, E_ACCESSDENIED});
  script.SetStep(kPlain, "Remove", {Action::kAnswer, S_FALSE});
  script.SetStep(kPlain, "Downgrade2", {Action::kAnswer, CFX_E_NOPNPHANDLERS});
  CcfxCfgResourceExpert* wrapper = Wrapper(kPlain);
  // Loads the expert before any capture starts, which keeps the load-time Initialize out of the
  // records of the first case.
  ASSERT_TRUE(wrapper->SupportsUpdateResources());
  IcfxImportExportFilter* filter = nullptr;
  IcfxConfiguration* view = View();
  // These addresses are made up and serve as values to pass on and print. Nothing on the way may
  // dereference them, so the scripted steps used here must not touch their arguments.
  IcfxObject* object = reinterpret_cast<IcfxObject*>(0x5a5a0);
  IcfxError* untouched = reinterpret_cast<IcfxError*>(0x4e00);
  // The exit records print what the error output holds after the call. A recognisable start value
  // proves that the wrapper neither clears nor replaces it when the expert leaves it alone.
  IcfxError* error = untouched;
  IcfxObject* added[2] = {};
  IcfxObject* removed[1] = {};
  unsigned char data[3] = {};
  const cfxModifiedObject* modified = reinterpret_cast<const cfxModifiedObject*>(0x3c0);
  const std::string name = zk::qal::ANSIString(cfxExpertDisplayName(zk::qal::String(ExpertLibraryPath().c_str()).c_str())).c_str();
  const std::string plugin = "plugin=" + name + " ";
  const std::string config = "configuration=" + Printed(view) + " ";
  const std::string at = "object=" + Printed(object) + " ";
  const std::string dictionary = "dictionary=" + GuidString(kLoose) + " ";
  const std::string errorOut = "*error=" + Printed(untouched) + " ";
  // Results are printed as signed decimals: E_ACCESSDENIED, 0x80070005, appears as -2147024891 and
  // S_FALSE as 1.
  const auto result = [](HRESULT r) { return "result=" + std::to_string(int32_t(r)) + " "; };
  const std::string hresult = result(S_OK);

  // The signature is matched as text, so changing a parameter type of a traced method means
  // changing its row here. Arguments are written as name=value with a space after each, including
  // the last. The value 4000000000 checks that u32 is printed unsigned; as a signed number it
  // would read -294967296.
  struct Case {
    const char* signature;
    std::function<HRESULT()> call;
    HRESULT result;
    std::string entry, exit;  // the arguments after "Args: "
  };
  // The filter is asked for first: the import and export cases use the cached one.
  const Case cases[] = {
      {"HRESULT CcfxCfgResourceExpert::CacheFilterInterfaceImpl(IcfxImportExportFilter**)",
       [&] { return wrapper->CacheFilterInterface(&filter); }, S_OK, plugin, ""},
      {"HRESULT CcfxCfgResourceExpert::InitializeForConfiguration(IcfxOfflineResourceExpert*, IcfxConfiguration*, "
       "IcfxError**)",
       [&] { return wrapper->InitializeForConfiguration(view, &error); }, S_OK, plugin + config, hresult + errorOut},
      {"HRESULT CcfxCfgResourceExpert::AddResourceForObject(IcfxOfflineResourceExpert*, IcfxObject*, IcfxError**)",
       [&] { return wrapper->AddResourceForObject(object, &error); }, E_ACCESSDENIED, plugin + at,
       result(E_ACCESSDENIED) + errorOut},
      {"HRESULT CcfxCfgResourceExpert::RemoveResourceForObject(IcfxOfflineResourceExpert*, IcfxObject*, IcfxError**)",
       [&] { return wrapper->RemoveResourceForObject(object, nullptr); }, S_FALSE, plugin + at,
       result(S_FALSE) + "*error=(NULL) "},
      {"HRESULT CcfxCfgResourceExpert::PlugAndPlayActionImpl(u32, u32, IcfxError**)",
       [&] { return wrapper->PlugAndPlayAction(7, 4000000000u, &error); }, S_OK,
       plugin + "actionFlags=7 actionData=4000000000 ", hresult + errorOut},
      {"HRESULT CcfxCfgResourceExpert::SynchronizeToConfiguration(IcfxResourceExpert2*, IcfxOfflineResourceExpert*, "
       "IcfxConfiguration*, u32, cfxSynchronizationReason, u32, unsigned char*)",
       [&] { return wrapper->SynchronizeToConfiguration(view, 4, -1, sizeof data, data); }, S_OK,
       plugin + config + "pass=4 reason=-1 userDataSize=3 userData=" + Printed(data) + " ", hresult},
      {"HRESULT CcfxCfgResourceExpert::UpgradeResources(IcfxResourceExpert3*, IcfxResourceExpert2*, "
       "IcfxConfiguration*, cfxUpgradeType, cfxID, u32, u32)",
       [&] { return wrapper->UpgradeResources(view, -2, kLoose, 1, 2); }, S_OK,
       plugin + config + "type=-2 " + dictionary + "oldVersion=1 newVersion=2 ", hresult},
      {"HRESULT CcfxCfgResourceExpert::DowngradeResources(IcfxResourceExpertWithDowngradeSupport*, "
       "IcfxConfiguration*, cfxDowngradeType, cfxID, u32, u32)",
       [&] { return wrapper->DowngradeResources(view, 3, kLoose, 2, 1); }, CFX_E_NOPNPHANDLERS,
       plugin + config + "type=3 " + dictionary + "oldVersion=2 newVersion=1 ",
       result(CFX_E_NOPNPHANDLERS)},
      {"HRESULT CcfxCfgResourceExpert::UpdateResourcesImpl(u32, IcfxObject**, u32, IcfxObject**, u32, const "
       "cfxModifiedObject*)",
       [&] { return wrapper->UpdateResources(2, added, 1, removed, 0, modified); }, S_OK,
       plugin + "addedObjectCount=2 addedObjects=" + Printed(added) + " removeObjectCount=1 removedObjects=" +
           Printed(removed) + " modObjectCount=0 modifiedObjects=" + Printed(modified) + " ",
       hresult},
      {"HRESULT CcfxCfgResourceExpert::ImportObject(IcfxObject*)", [&] { return wrapper->ImportObject(object); },
       S_OK, plugin + at, hresult},
      {"HRESULT CcfxCfgResourceExpert::ExportObject(IcfxObject*)", [&] { return wrapper->ExportObject(object); },
       S_OK, plugin + at, hresult},
      {"HRESULT CcfxCfgResourceExpert::ImportOldObject(IcfxImportExportFilter2*, IcfxObject*, u32, u32)",
       [&] { return wrapper->ImportOldObject(object, 5, 6); }, S_OK, "", hresult},
      {"HRESULT CcfxCfgResourceExpert::FinalizeForConfiguration(IcfxOfflineResourceExpert*, IcfxConfiguration*)",
       [&] { return wrapper->FinalizeForConfiguration(view); }, S_OK, plugin + config, hresult},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    CapturedTrace trace(kCfTraceApi);
    EXPECT_EQ(c.call(), c.result);
    const std::string text = trace.Take();
    // Copies, because two rows need pointers that do not exist when the table is built: filter is
    // null until the first case has run, and the second filter interface is queried later still.
    std::string entry = c.entry;
    std::string exit = c.exit;
    if (std::string(c.signature).find("CacheFilterInterfaceImpl") != std::string::npos)
      exit = hresult + "*filter=" + Printed(filter) + " ";
    if (std::string(c.signature).find("ImportOldObject") != std::string::npos) {
      // The second filter interface the wrapper asked for: the same object answers.
      void* second = nullptr;
      ASSERT_EQ(filter->QueryInterface(IID_IcfxImportExportFilter2, &second), S_OK);
      // The pointer is needed for its printed value, so the reference from the query is given back
      // at once.
      static_cast<IcfxImportExportFilter2*>(second)->Release();
      entry = plugin + "filter2=" + Printed(second) + " " + at + "oldSchemaVersion=5 newSchemaVersion=6 ";
    }
    // An entry record starts with ">" and an exit record with "<". The closing newline makes the
    // match cover the argument list to its end, so an extra argument would be noticed, while other
    // records in the text are ignored.
    const std::string records[] = {"> Func: " + std::string(c.signature) + " Args: " + entry + "\n",
                                   "< Func: " + std::string(c.signature) + " Args: " + exit + "\n"};
    for (const std::string& record : records)
      EXPECT_NE(text.find(record), std::string::npos) << record << "in\n" << text;
  }
  EXPECT_EQ(error, untouched);
}

TEST(ResourceExpertContext, UserDataIsCopiedAsFarAsTheBufferGoes) {
  unsigned char data[] = {1, 2, 3, 4, 5};
  CcfxCfgResourceExpert::XContext context(3, -1, sizeof data, data);
  struct Case {
    uint32_t bufferSize;
    HRESULT result;
    uint32_t size;
    uint32_t copied;
  };
  // A buffer size of 0 asks for the length: nothing is copied and 5 is reported with S_OK. A
  // buffer of 3 gets the first three bytes, and S_FALSE tells that the data was cut; the size is
  // then 3, the number copied, not the 5 available. A buffer of 8 still reports 5.
  const Case cases[] = {{0, S_OK, 5, 0}, {3, S_FALSE, 3, 3}, {5, S_OK, 5, 5}, {8, S_OK, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    // Starts zeroed, and the data holds no zero byte, so a byte written past the copied part is
    // seen.
    unsigned char buffer[8] = {};
    uint32_t size = 99;
    EXPECT_EQ(context.GetUserData(c.bufferSize, buffer, &size), c.result);
    EXPECT_EQ(size, c.size);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], i < c.copied ? data[i] : 0);
  }
  uint32_t size = 0;
  // The length query above passes a real buffer with size 0; a null buffer with a size above zero
  // is refused, as is a null size output.
  EXPECT_EQ(context.GetUserData(4, nullptr, &size), E_POINTER);
  unsigned char buffer[4];
  EXPECT_EQ(context.GetUserData(4, buffer, nullptr), E_POINTER);
  uint32_t pass = 0;
  cfxSynchronizationReason reason = 0;
  EXPECT_EQ(context.GetPass(&pass), S_OK);
  EXPECT_EQ(context.GetReason(&reason), S_OK);
  EXPECT_EQ(pass, 3u);
  EXPECT_EQ(reason, -1);
  EXPECT_EQ(context.GetPass(nullptr), E_POINTER);
  void* out = nullptr;
  // The context offers no interfaces through this call, not even IUnknown, and the answer is
  // E_FAIL.
  EXPECT_EQ(context.QueryInterface(IID_IUnknown, &out), E_FAIL);
}

TEST(PlugAndPlayHandlers, TextsSplitIntoClassGuidsAndNames) {
  const std::string guid = "{A1111111-2222-3333-4444-555555555555}";
  struct Case {
    uint32_t type;
    const wchar_t* text;
    HRESULT result;
    size_t guids;
    std::vector<std::wstring> names;
  };
  // The table stores plain pointers into these strings, so they are kept in named variables that
  // live as long as it does.
  const std::wstring wideGuid = zk::qal::String(guid.c_str()).c_str();
  // Drops the first and last character, the braces, because a class GUID is recognised with or
  // without them.
  const std::wstring bare = wideGuid.substr(1, wideGuid.size() - 2);
  const std::wstring withName = wideGuid + L",usb";
  const std::wstring leading = L",usb";
  const std::wstring trailing = L"usb,";
  const std::wstring doubled = L"usb,," + bare;
  const std::wstring nil = L"{00000000-0000-0000-0000-000000000000}";
  // Parts that read as a GUID go to one list and the others to the names. A separator at the front
  // still ends a part, while one at the end adds none, so ",usb" gives two names and "usb," gives
  // one.
  const Case cases[] = {
      {5, withName.c_str(), S_OK, 1, {L"usb"}},
      {5, leading.c_str(), S_OK, 0, {L"", L"usb"}},
      {5, trailing.c_str(), S_OK, 0, {L"usb"}},
      {5, doubled.c_str(), S_OK, 1, {L"usb", L""}},
      {5, nil.c_str(), S_OK, 0, {nil}},
      {5, L"", CFX_E_NOPNPHANDLERS, 0, {}},
      {5, nullptr, CFX_E_NOPNPHANDLERS, 0, {}},
      {4, L"usb", E_UNEXPECTED, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? zk::qal::ANSIString(c.text).c_str() : "(null)");
    cfxComponent2 record{};
    record.type = c.type;
    // The text is stored for type 5 alone. In the type 4 row the field stays null, and the
    // different error shows that the type is judged before the missing text.
    if (c.type == 5) record.pnp = c.text != nullptr ? cfxCopyString(c.text) : nullptr;
    const CcfxCfgComponent component(record);
    zk::qal::Vector<GUID> guids;
    zk::qal::StringVector names;
    EXPECT_EQ(ParsePnPHandlers(component, guids, names, L','), c.result);
    EXPECT_EQ(guids.size(), c.guids);
    // Copied into standard strings so that the whole list can be compared and printed at once.
    std::vector<std::wstring> seen;
    for (const zk::qal::String& name : names) seen.emplace_back(name.c_str());
    EXPECT_EQ(seen, c.names);
  }
}

// The folder is cut off before the extension is looked for; otherwise the dot in
// "/opt/x.y/Experts/libdaq" would be taken for the start of one. Just the last extension goes, so
// "libdaq.so.1" keeps its ".so", and a null file name is accepted.
TEST(ExpertDisplayName, TheFilePartWithoutItsExtension) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"/opt/x/Experts/libdaq.so", L"libdaq"},
      {L"/opt/x.y/Experts/libdaq", L"libdaq"},
      {L"libdaq.so.1", L"libdaq.so"},
      {nullptr, L""},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(std::wstring(cfxExpertDisplayName(file).c_str()), name);
}

}  // namespace
}  // namespace cfxtest
