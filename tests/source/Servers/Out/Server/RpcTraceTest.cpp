// The routines' trace records: every routine of both interfaces and both
// rundowns, called through the test client, writes its entry and exit records
// under the API category with its signature text and the names of the values
// it traces; an exception below a routine is CFX_E_UNEXPECTED with its own
// records under the unexpected-event category.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "support/Tracer.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace svrtest {
namespace {

// Standard error into a file that can be read while the server still writes
// (a rundown's records come on the runtime's thread, after the call returned).
class StderrFile {
 public:
  // Only one descriptor is swapped, number 2 of the whole process, so output from the server's
  // threads is caught as well as the test's own.
  StderrFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cfx-trace-XXXXXX").string();
    // mkstemp creates and opens the file and writes the chosen name over the X characters, so it
    // needs a writable buffer, and the path can be copied only after it.
    fd_ = ::mkstemp(pattern.data());
    path_ = pattern;
    // The original standard error must be duplicated before descriptor 2 is replaced, or there
    // would be nothing to restore.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  // Restores standard error before closing the saved copy, and removes the file at the end.
  // Whatever is needed from the log must be taken with Text before the object goes out of scope.
  ~StderrFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptors and remove the same file a second time.
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  std::string Text() const {
    // Opens the file anew each time, so a call returns everything written so far from the start
    // and does not move the position at which descriptor 2 writes.
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

// One record as the tracer writes it: "<level> Func: <signature> Args: name=value ...".
struct TraceLine {
  // '>' marks an entry record and '<' an exit record.
  char level;
  // The text between "Func: " and " Args: ", compared whole with the table below.
  std::string signature;
  std::string names;  // the value names in order, blank-separated
};

// Picks the records out of a mixed log and keeps their order. Lines of another shape are skipped
// without an error, so a malformed record shows up only as a missing one.
std::vector<TraceLine> TraceLinesOf(const std::string& log) {
  std::vector<TraceLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The level, a blank and "Func: " make 8 characters. The size test comes first, so the index
    // and the substr below stay within the line.
    if (line.size() < 8 || line[1] != ' ' || line.compare(2, 6, "Func: ") != 0) continue;
    const size_t args = line.find(" Args: ");
    if (args == std::string::npos) continue;
    // In "> Func: void f(void*) Args: context=0x1 " the mark is found at 21, so the signature is
    // the 13 characters from 8, and the values start at 28, after the 7 characters of " Args: ".
    TraceLine record{line[0], line.substr(8, args - 8), ""};
    std::istringstream values(line.substr(args + 7));
    // A blank inside a value leaves a word without "=": not a name.
    for (std::string word; values >> word;) {
      // Cuts at the first "=", so "*serverVersion=4" gives "*serverVersion" with its star kept,
      // which is how the table writes values read through a pointer.
      const size_t equals = word.find('=');
      if (equals == std::string::npos) continue;
      // The blank goes only between names, without one at the end, so the string can be compared
      // directly with a table entry.
      record.names += (record.names.empty() ? "" : " ") + word.substr(0, equals);
    }
    lines.push_back(record);
  }
  return lines;
}

// Each routine's signature text and the names it traces on entry and on exit.
struct Golden {
  // Must match the traced text to the character, as it is the key that ties a record to its row.
  const char* signature;
  // Names in trace order with one blank between them. They are compared as one string, so a
  // missing, extra or moved name fails the test.
  const char* entry;
  // As for entry, but for the exit record. The rundowns are declared void and yet have a result
  // here.
  const char* exit;
};
// Used in both directions: each row must find its entry and exit records in the log, and each
// signature in the log must have a row. A routine that is added or changes its traced values needs
// its row changed with it.
const Golden kGolden[] = {
    {"HRESULT cfxRpcServerGetVersion(void*, u32, u32, u32*)", "maxClientVersion minClientVersion",
     "result *serverVersion"},
    {"HRESULT cfxRpcServerCreate(void*, const WCHAR*, u32, u32, u32*, void**)", "clientName mode clientVersion",
     "result *serverVersion *context"},
    {"HRESULT cfxRpcServerDestroy(void*, void**)", "*context", "result *context"},
    {"HRESULT cfxRpcServerRegisterUser(void*, void*, cfxID, u32, const WCHAR*, u32, const WCHAR*, u32, u32*, u32*)",
     "context global userNameLength userName groupNameLength groupName flags", "result *identity *changeNumber"},
    {"HRESULT cfxRpcServerUnregisterUser(void*, void*, u32)", "context identity", "result"},
    {"HRESULT cfxRpcServerGetClass(void*, void*, u32, cfxID, unsigned char**, u32*)", "context identity classID",
     "result"},
    {"HRESULT cfxRpcServerGetObject(void*, void*, u32, cfxID, unsigned char**, u32*)", "context identity objectID",
     "result"},
    {"HRESULT cfxRpcServerGetObjectsByClass(void*, void*, u32, u32, cfxID*, cfxID*, unsigned char**, u32*)",
     "context identity objectCount objectIDs[0] classIDs[0]", "result"},
    {"HRESULT cfxRpcServerGetReferences(void*, void*, u32, OrbID, cfxID, cfxID, cfxAttributeID, u32*, unsigned "
     "char**, u32*)",
     "context identity objectID cfxObjectID classID aid", "result *objectsFetched"},
    {"HRESULT cfxRpcServerGetReference(void*, void*, u32, OrbID, cfxID, cfxID, cfxAttributeID, unsigned char**, "
     "u32*)",
     "context identity objectID cfxObjectID classID aid", "result"},
    {"HRESULT cfxRpcServerCommitChanges(void*, void*, u32, u32, const unsigned char*, unsigned char**, u32*, u32*, "
     "BOOL, u32*, unsigned char**, u32*)",
     "context identity clientChangeBufferSize returnChangedObjects",
     "result *serverChangeBufferSize *changeNumber *changedObjectCount *changedObjectsBufferSize"},
    {"HRESULT cfxRpcServerExportToFile(void*, void*, u32, u32, cfxID*, u32, wchar_t*)",
     "context identity count filenameLength filename", "result"},
    {"HRESULT cfxRpcServerImportFromFile(void*, void*, u32, u32, wchar_t*, unsigned char**, u32*, u32*)",
     "context identity filenameLength filename", "result *serverChangeBufferSize *changeNumber"},
    {"HRESULT cfxRpcGetDictionaries(void*, void*, u32, cfxDictionaryDependency**, u32*)", "context identity",
     "result *dictCount"},
    {"HRESULT cfxRpcGetDictionaryClasses(void*, void*, u32, cfxID, cfxID**, u32*)", "context identity dictionaryID",
     "result *classCount"},
    {"HRESULT cfxRpcServerRunResourceExperts(void*, void*, u32, u32, cfxID*, u32, unsigned char*, unsigned char**, "
     "u32*, u32*)",
     "context identity count expertIDs[0] userBufferSize", "result *serverChangeBufferSize *changeNumber"},
    {"HRESULT cfxRpcServerRunResourceExpertsForObjects(void*, void*, u32, u32, cfxID*, u32, unsigned char*, "
     "unsigned char**, u32*, u32*)",
     "context identity count ids[0] userBufferSize", "result *serverChangeBufferSize *changeNumber"},
    {"HRESULT cfxRpcServerGetWorkingSet(void*, void*, u32, u32*, unsigned char**, u32*)", "context identity",
     "result"},
    {"HRESULT cfxRpcServerClientBeginTransaction(void*, void*, DWORD, DWORD, u32, const WCHAR*, BOOL*, u32*)",
     "context processID threadID groupNameLength groupName", "result *canTransact *lastChangeNumber"},
    {"HRESULT cfxRpcServerClientEndTransaction(void*, void*, DWORD, DWORD, u32, const WCHAR*)",
     "context processID threadID groupNameLength groupName", "result"},
    {"HRESULT cfxRpcServerEnumObjects(void*, void*, u32, u32, unsigned char*, u32*, unsigned char**, u32*)",
     "context identity queryBufferSize", "result *objectCount *objectBufferSize"},
    {"HRESULT cfxRpcEnumCreate(void*, void*, u32, BOOL, BOOL, u32, unsigned char*, void**)",
     "serverContext identity objects ids queryBufferSize", "result *enumContext"},
    {"HRESULT cfxRpcEnumDestroy(void*, void**)", "*context", "result *context"},
    {"HRESULT cfxRpcEnumNext(void*, void*, u32, GUID*, u32*)", "context count", "result *fetched"},
    {"HRESULT cfxRpcEnumNextObject(void*, void*, u32, u32*, unsigned char**, u32*)", "context requestedObjectCount",
     "result *fetchedObjectCount *objectsBufferSize"},
    {"HRESULT cfxRpcEnumSkip(void*, void*, u32)", "context count", "result"},
    {"HRESULT cfxRpcEnumReset(void*, void*)", "context", "result"},
    {"HRESULT cfxRpcEnumClone(void*, void*, void**)", "context", "result *clone"},
    {"HRESULT cfxRpcServerGetLastPastDueExpert(void*, void*, wchar_t*)", "context", "result expertName"},
    {"HRESULT cfxRpcServerGetCurrentExpert(void*, void*, wchar_t*)", "context", "result expertName"},
    {"HRESULT cfxRpcServerRefreshHook(void*, void*)", "context", "result"},
    {"void cfxRpcServerContext_rundown(void*)", "context", "result"},
    {"void cfxRpcEnumContext_rundown(void*)", "context", "result"},
};

// A plain substring search over the whole log, so a match is not tied to a line, and two fragments
// found may come from different records.
bool Holds(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// The routines' records under the API category, and an exception below a
// routine: CFX_E_UNEXPECTED, its entry record and the line under the
// unexpected-event category even with the API category clear.
TEST(RpcInterfaces, RoutinesTraceTheirSignaturesAndValuesAndAnExceptionBelowOneIsUnexpected) {
  // A failed ASSERT returns from this lambda at once and skips the rest, the cleanup at its end
  // included. The EXPECT checks let the run go on, so one bad record does not hide the others.
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    // Gives the later calls an object that exists: the GetObject call below expects S_OK for this
    // ID.
    const cfxID device = MakeDevice(ContextOf(first)->GetConfiguration(), 1);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    RPC_BINDING_HANDLE binding = BindTo(port);
    // A second binding, so that it can be dropped with handles still open while the first goes on
    // serving the rest of the test.
    RPC_BINDING_HANDLE dropped = BindTo(port);
    cfxID global{};
    // Only the first field is set, which makes the expected text
    // {A1B2C3D4-0000-0000-0000-000000000000} easy to find in the log.
    global.Data1 = 0xA1B2C3D4;
    // Every device: version 1, the class, no subclasses, all terms, none.
    Bytes query;
    // One 4-byte number, a 16-byte GUID and three more 4-byte numbers make 32 bytes, the
    // queryBufferSize expected in the records below.
    Put32(query, 1);
    PutGuid(query, kDeviceClass);
    Put32(query, 0), Put32(query, 0), Put32(query, 0);

    // The tracer is pointed at standard error only now, so the setup above is not traced under
    // these settings. The StderrFile below then turns that output into a file.
    cfTraceInitialize(kCfTraceApi | kCfTraceUnexpected, kCfTraceToStderr, nullptr, 0);
    // Declared outside the block because the captured file is gone once the block ends, while the
    // records are still checked after it.
    std::string log;
    uint32_t version = 0, identity = 0, change = 0, count = 0;
    NDR_CCONTEXT context = nullptr;
    {
      // Everything up to the end of this block lands in the file, so each routine of the table has
      // to be called inside it.
      StderrFile stderrFile;
      EXPECT_EQ(CallGetVersion(binding, 4, 3, &version), S_OK);
      ASSERT_EQ(CallCreate(binding, L"{traced}", 0, kNewClient, &version, &context), S_OK);
      EXPECT_EQ(CallRegisterUser(binding, context, global, L"ann", L"ops", 5, &identity, &change), S_OK);
      // Every other operation once; only the records matter here, not what each answers.
      Bytes got, server;
      EXPECT_EQ(CallGetOne(binding, cfxrpc::kGetClass, context, identity, kDeviceClass, got), S_OK);
      EXPECT_EQ(CallGetOne(binding, cfxrpc::kGetObject, context, identity, device, got), S_OK);
      CallGetObjectsByClass(binding, context, identity, {device}, {kDeviceClass}, got);
      CallGetReferences(binding, cfxrpc::kGetReferences, context, identity, device, kDeviceClass, 1, &count, got);
      CallGetReferences(binding, cfxrpc::kGetReference, context, identity, device, kDeviceClass, 1, &count, got);
      CallCommit(binding, context, identity, ChangeBuffer().Add(kDeviceClass, NewId(7)).Bytes(), true);
      CallExportToFile(binding, context, identity, {global}, L"/nonexistent/x");
      CallImportFromFile(binding, context, identity, L"/nonexistent/y", server, &change);
      std::vector<cfxDictionaryDependency> dictionaries;
      std::vector<cfxID> classes;
      CallGetDictionaries(binding, context, identity, dictionaries);
      CallGetDictionaryClasses(binding, context, identity, cfxID{}, classes);
      // One all-zero ID gives the record a first element to print as expertIDs[0]; the next call
      // covers the other case, with no elements at all.
      CallRunExperts(binding, cfxrpc::kRunResourceExperts, context, identity, {cfxID{}}, Bytes(16, 0), server, &change);
      // No IDs: the first one is a missing value.
      CallRunExperts(binding, cfxrpc::kRunResourceExpertsForObjects, context, identity, {}, Bytes(16, 0), server,
                     &change);
      EXPECT_EQ(CallGetWorkingSet(binding, context, identity, &count, got), S_OK);
      BOOL granted = 0;
      CallBeginTransaction(binding, context, 10, 20, L"group", &granted, &change);
      CallEndTransaction(binding, context, 10, 20, L"group");
      EXPECT_EQ(CallEnumObjects(binding, context, identity, query, &count, got), S_OK);
      // Kept now because CallEnumNextObject writes to count and got again further down, while the
      // EnumObjects record is checked against the values of this call.
      const uint32_t objectCount = count, objectBytes = static_cast<uint32_t>(got.size());
      NDR_CCONTEXT walk = nullptr, clone = nullptr, objects = nullptr;
      // The expected records spell out this enumerator's handle as 0x80000001, so opening another
      // one before it could change the value they look for.
      ASSERT_EQ(CallEnumCreate(binding, context, identity, 1, 1, query, &walk), S_OK);
      std::vector<GUID> ids;
      EXPECT_EQ(CallEnumNext(binding, walk, 1, ids), S_OK);
      // CallContextOnly takes its number by address, and skip needs one; reset, on the next line,
      // has none and passes null.
      const uint32_t one = 1;
      CallContextOnly(binding, cfxrpc::kEnumSkip, walk, &one);
      CallContextOnly(binding, cfxrpc::kEnumReset, walk, nullptr);
      ASSERT_EQ(CallEnumClone(binding, walk, &clone), S_OK);
      EXPECT_EQ(CallDestroy(binding, &clone, cfxrpc::kEnumDestroy), S_OK);
      EXPECT_EQ(CallDestroy(binding, &walk, cfxrpc::kEnumDestroy), S_OK);
      // This enumerator asks for objects without IDs and is read by CallEnumNextObject, while walk
      // asked for both and was read by CallEnumNext.
      ASSERT_EQ(CallEnumCreate(binding, context, identity, 1, 0, query, &objects), S_OK);
      CallEnumNextObject(binding, objects, 1, &count, got);
      EXPECT_EQ(CallDestroy(binding, &objects, cfxrpc::kEnumDestroy), S_OK);
      // Starts empty, so CallExpertName sends a name of zeros only. The expected fragment "
      // expertName= \n" is the record of an empty name: nothing after the equals sign, then the
      // closing blank and the line end.
      std::vector<uint16_t> units;
      CallExpertName(binding, cfxrpc::kGetLastPastDueExpert, context, units);
      CallExpertName(binding, cfxrpc::kGetCurrentExpert, context, units);
      // Comes after the calls that pass this identity, as they need it registered. The number
      // itself stays in the variable for the expected records.
      EXPECT_EQ(CallUnregisterUser(binding, context, identity), S_OK);
      EXPECT_EQ(CallRefreshHook(binding, context), S_OK);
      EXPECT_EQ(CallDestroy(binding, &context), S_OK);

      // A connection dropped with a context and an enumerator open runs both down.
      NDR_CCONTEXT lost = nullptr, lostWalk = nullptr;
      // Opened on dropped and not on binding, since a rundown needs the connection that owns the
      // handles to go away.
      ASSERT_EQ(CallCreate(dropped, L"{dropped}", 0, kNewClient, &version, &lost), S_OK);
      ASSERT_EQ(CallEnumCreate(dropped, lost, 0, 0, 1, query, &lostWalk), S_OK);
      // Frees the binding with no destroy call for either handle, which leaves it to the server to
      // notice the loss and run its rundown routines.
      RpcBindingFree(&dropped);
      // The rundowns are not part of any call that could be waited for, so the file is polled.
      // Waiting for the exit records is enough, as each routine writes its entry record before
      // them.
      EXPECT_TRUE(WaitUntil([&] {
        const std::string text = stderrFile.Text();
        return Holds(text, "< Func: void cfxRpcServerContext_rundown(void*)") &&
               Holds(text, "< Func: void cfxRpcEnumContext_rundown(void*)");
      }));
      // No destroy call was made through these two variables, so the client's records, which are
      // malloc blocks, are released by hand.
      std::free(lost);
      std::free(lostWalk);
      // Read only after the wait, so that the rundown records are in it, and before the block ends
      // and removes the file.
      log = stderrFile.Text();

      // A few whole records: how values render.
      const std::string sigCreate = "HRESULT cfxRpcServerCreate(void*, const WCHAR*, u32, u32, u32*, void**)";
      const std::string sigRegister =
          "HRESULT cfxRpcServerRegisterUser(void*, void*, cfxID, u32, const WCHAR*, u32, const WCHAR*, u32, u32*, "
          "u32*)";
      // Most fragments end in the blank that follows a value, so that "count=1 " can't match
      // "count=15". A context handle differs from run to run, so its fragment stops at "0x" and
      // the values after it are checked by a fragment of their own.
      const std::string records[] = {
          "HRESULT cfxRpcServerGetVersion(void*, u32, u32, u32*) Args: maxClientVersion=4 minClientVersion=3 ",
          "HRESULT cfxRpcServerGetVersion(void*, u32, u32, u32*) Args: result=0 *serverVersion=4 ",
          sigCreate + " Args: clientName={traced} mode=0 clientVersion=262144 ",
          sigCreate + " Args: result=0 *serverVersion=196608 *context=0x",
          sigRegister + " Args: context=0x",
          "global={A1B2C3D4-0000-0000-0000-000000000000} userNameLength=4 userName=ann groupNameLength=4 "
          "groupName=ops flags=5 ",
          sigRegister + " Args: result=0 *identity=" + std::to_string(identity) + " *changeNumber=0 ",
          "HRESULT cfxRpcServerEnumObjects(void*, void*, u32, u32, unsigned char*, u32*, unsigned char**, u32*) "
          "Args: context=0x",
          "identity=" + std::to_string(identity) + " queryBufferSize=32 ",
          "HRESULT cfxRpcServerEnumObjects(void*, void*, u32, u32, unsigned char*, u32*, unsigned char**, u32*) "
          "Args: result=0 *objectCount=" +
              std::to_string(objectCount) + " *objectBufferSize=" + std::to_string(objectBytes) + " ",
          "HRESULT cfxRpcEnumCreate(void*, void*, u32, BOOL, BOOL, u32, unsigned char*, void**) Args: "
          "serverContext=0x",
          "identity=" + std::to_string(identity) + " objects=1 ids=1 queryBufferSize=32 ",
          "HRESULT cfxRpcEnumCreate(void*, void*, u32, BOOL, BOOL, u32, unsigned char*, void**) Args: result=0 "
          "*enumContext=0x80000001 ",
          "HRESULT cfxRpcEnumNext(void*, void*, u32, GUID*, u32*) Args: context=0x80000001 count=1 ",
          "HRESULT cfxRpcEnumNext(void*, void*, u32, GUID*, u32*) Args: result=0 *fetched=1 ",
          "HRESULT cfxRpcEnumDestroy(void*, void**) Args: *context=0x80000001 ",
          "HRESULT cfxRpcEnumDestroy(void*, void**) Args: result=0 *context=0 ",
          "HRESULT cfxRpcServerExportToFile(void*, void*, u32, u32, cfxID*, u32, wchar_t*) Args: context=0x",
          "identity=" + std::to_string(identity) + " count=1 filenameLength=15 filename=/nonexistent/x ",
          "count=0 ids[0]=(NULL) userBufferSize=16 ",
          " expertName= \n",
          "HRESULT cfxRpcServerUnregisterUser(void*, void*, u32) Args: context=0x",
          "HRESULT cfxRpcServerUnregisterUser(void*, void*, u32) Args: result=0 ",
          "HRESULT cfxRpcServerRefreshHook(void*, void*) Args: context=0x",
          "HRESULT cfxRpcServerRefreshHook(void*, void*) Args: result=0 ",
          "HRESULT cfxRpcServerDestroy(void*, void**) Args: *context=0x",
          "HRESULT cfxRpcServerDestroy(void*, void**) Args: result=0 *context=0 ",
      };
      // The whole log is printed with a failed fragment, since the file is gone by the time anyone
      // could look for it.
      for (const std::string& record : records) EXPECT_TRUE(Holds(log, record)) << record << "\n" << log;
    }

    // Every routine's records carry its signature and exactly its value names;
    // no record carries a signature of its own making.
    const std::vector<TraceLine> lines = TraceLinesOf(log);
    // Collects the table's signatures for the reverse check after this loop.
    std::set<std::string> known;
    for (const Golden& g : kGolden) {
      known.insert(g.signature);
      // Set by any record of the routine, but the names are compared for each one. EnumDestroy
      // runs three times here, so all of its records are checked and not only the first.
      bool entered = false, left = false;
      for (const TraceLine& line : lines) {
        if (line.signature != g.signature) continue;
        if (line.level == '>') {
          entered = true;
          EXPECT_EQ(line.names, g.entry) << "entry of " << g.signature;
        } else if (line.level == '<') {
          left = true;
          EXPECT_EQ(line.names, g.exit) << "exit of " << g.signature;
        }
      }
      // Fails for a routine that was not called in the captured block as well as for one that
      // wrote only one of its two records.
      EXPECT_TRUE(entered && left) << "no entry or exit record of " << g.signature;
    }
    // The other direction: a record whose signature is misspelt or has no row in the table fails
    // here, where the loop above would merely pass over it.
    for (const TraceLine& line : lines) EXPECT_EQ(known.count(line.signature), 1u) << line.signature;

    // The API category clear: only the exception's records.
    cfTraceInitialize(kCfTraceUnexpected, kCfTraceToStderr, nullptr, 0);
    // The first context was destroyed above, so this part needs a new one. It is created before
    // the points are armed, because this call is expected to succeed.
    ASSERT_EQ(CallCreate(binding, L"{traced}", 0, kNewClient, &version, &context), S_OK);
    const std::string sigRegister =
        "HRESULT cfxRpcServerRegisterUser(void*, void*, cfxID, u32, const WCHAR*, u32, const WCHAR*, u32, u32*, u32*)";
    {
      // A new file, empty of the earlier records. The check below that "result=" is absent depends
      // on it, since the first log is full of exit records.
      StderrFile stderrFile;
      stubtest::ArmPointsOf("cfxRpcManagerRoutines");
      // Neither value can be mistaken for an answer, so the zeros checked at the end show that
      // both were written during the failing call and not left over.
      identity = change = 99;
      // The exception does not reach the client as a raised RPC error: the call returns normally
      // with this result.
      EXPECT_EQ(CallRegisterUser(binding, context, global, L"ann", L"ops", 0, &identity, &change), CFX_E_UNEXPECTED);
      stubtest::ArmPointsOf("");
      // Taken while the object still exists, as its destructor removes the file.
      log = stderrFile.Text();
    }
    // An entry record, although its category is off: the exception brings it out under the other
    // category, so the log shows which values led to the failure.
    EXPECT_TRUE(Holds(log, "> Func: " + sigRegister + " Args: context=0x")) << log;
    EXPECT_TRUE(Holds(log, "Caught unexpected exception!")) << log;
    // Exit records carry a result value, so the absence of this text means that none was written.
    EXPECT_FALSE(Holds(log, "result=")) << "no exit record without the API category\n" << log;
    // The failing routine gives back 0 and not the 99 that went in.
    EXPECT_EQ(identity, 0u);
    EXPECT_EQ(change, 0u);
    cfTraceShutdown();
    // The same handle still works after the exception, so the failed call did not cost the client
    // its context.
    EXPECT_EQ(CallDestroy(binding, &context), S_OK);
    RpcBindingFree(&binding);
    // Stops the server last, as the destroy call above still needs it to answer.
    StopRpcServer();
  });
}

}  // namespace
}  // namespace svrtest
