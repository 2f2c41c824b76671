// The service program as a real process: its options, its failed starts, and
// a service that opens the default storage at once, serves its endpoints as the
// settings say, refuses an application's in-process open of it, waits out a
// store that another process holds when its load comes, publishes at the
// locator, and on SIGTERM or SIGINT while clients call stops once, cleans up once,
// withdraws and ends by that signal.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/Rpc.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/rpc/LocatorStandIn.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/LoadPoint.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace svrtest {

std::string NonLoopbackAddress() { return std::string(); }

namespace {

struct Ended {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the program with the arguments, its output in "<name>.out" and
// "<name>.err" of the test's directory.
pid_t Start(const std::string& program, std::vector<std::string> arguments, const std::string& name) {
  arguments.insert(arguments.begin(), program);
  return zk::qal::osdep::test::StartProgram(arguments, cfxtest::TestDir() + "/" + name + ".out",
                                            cfxtest::TestDir() + "/" + name + ".err");
}

pid_t StartCfxd(const std::vector<std::string>& arguments) { return Start(CFX_CFXD, arguments, "cfxd"); }

Ended Finish(pid_t pid, const std::string& name = "cfxd") {
  Ended run;
  run.status = zk::qal::osdep::test::WaitFor(pid, std::chrono::seconds(120));
  run.out = cfxtest::ReadBytes(cfxtest::TestDir() + "/" + name + ".out");
  run.err = cfxtest::ReadBytes(cfxtest::TestDir() + "/" + name + ".err");
  return run;
}

TEST(Cfxd, OptionsAnswerWithExactTexts) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-h"},
       0,
       "Usage: cfxd [OPTIONS]\n  -d, --daemon   use daemon(3) to run in the background\n"
       "  -h, --help     display this help and exit\n",
       ""},
      {{"--help", "-x"},
       0,
       "Usage: cfxd [OPTIONS]\n  -d, --daemon   use daemon(3) to run in the background\n"
       "  -h, --help     display this help and exit\n",
       ""},
      {{"-x"}, 1, "", std::string("Try `") + CFX_CFXD + " --help' for more information.\n"},
      {{"--bogus"}, 1, "", std::string("Try `") + CFX_CFXD + " --help' for more information.\n"},
  };
  for (const Case& c : cases) {
    const Ended run = Finish(StartCfxd(c.arguments));
    EXPECT_EQ(run.status, c.status) << c.arguments[0];
    EXPECT_EQ(run.out, c.out) << c.arguments[0];
    EXPECT_EQ(run.err, c.err) << c.arguments[0];
  }
}

// A listening socket of this process on a free port of 127.0.0.1.
struct TakenPort {
  TakenPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
};

// Whether the process has ended (a zombie counts: it is not this process's child).
bool ProcessGone(pid_t pid) {
  const std::string stat = cfxtest::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// The process a pid file names; 0 when there is none.
pid_t PidIn(const std::string& file) {
  return static_cast<pid_t>(std::strtol(cfxtest::ReadBytes(file).c_str(), nullptr, 10));
}

// The tracer's lock files in the shared directory's level of this user's
// named mutexes.
std::vector<std::string> TracerLockFiles() {
  std::vector<std::string> names;
  const std::string level = cfxtest::TestDir() + (::geteuid() == 0 ? "/shared/rootMutex" : "/shared/mutex");
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator(level, absent))
    if (entry.path().filename().string().find("-cfTracer-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

// A failed start, in the foreground or with -d (whose parent waits for it),
// exits 1 and says why on standard error in words; when the service library
// refused it, its reason is the line right before cfxd's last word; what the
// library holds when it fails is not left to leak.
TEST(Cfxd, AFailedStartExitsOneAndSaysWhy) {
  // By another process: the local port, the store, or the region file as its
  // service would hold it; or the store's file damaged, so that its load fails.
  enum class Taken { kNothing, kPort, kStore, kRegion, kDamaged };
  struct Case {
    const char* what;
    const char* library;  // linked as libcfxsvr.so; null: none
    bool directoryFile;
    Taken taken;
    const char* said;  // on standard error
    bool refused;      // by the service library: "cfxd: the service did not start" follows
  } cases[] = {
      {"no cfx.dir", CFX_SVR_LIBRARY, false, Taken::kNothing, "/etc/torvane/cfx/cfx.dir is missing", false},
      {"no service library", nullptr, true, Taken::kNothing, "the service library cannot be loaded: ", false},
      {"a library lacking ServiceCleanup", CFX_PARTIAL_LIBRARY, true, Taken::kNothing,
       "Unexpected exception while getting entrypoints on cfxsvr", false},
      {"the local port taken", CFX_SVR_LIBRARY, true, Taken::kPort, "Address already in use", true},
      {"a service of the store running", CFX_SVR_LIBRARY, true, Taken::kStore, "in use by a running service", true},
      {"the region held", CFX_SVR_LIBRARY, true, Taken::kRegion, "in use by a running service", true},
      {"the store's file damaged", CFX_SVR_LIBRARY, true, Taken::kDamaged,
       "cannot be loaded: its file is damaged or cannot be read (0x8004030F); this service does not start", true},
  };
  for (const Case& c : cases) {
    for (const bool daemon : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (daemon ? ", -d" : ""));
      CFX_IN_SERVER_INSTALLATION([&] {
        std::filesystem::remove(cfxtest::TestDir() + "/libcfxsvr.so");  // the cases share the test's folder
        if (c.library != nullptr) Link(c.library, cfxtest::TestDir() + "/libcfxsvr.so");
        if (!c.directoryFile) std::filesystem::remove("/etc/torvane/cfx/cfx.dir");
        const TakenPort taken;
        WriteServiceSettings("LocalServerEndpoint3 = " +
                             std::to_string(c.taken == Taken::kPort ? taken.port : FreePort()) + "\n");
        const std::string pidFile = cfxtest::TestDir() + "/data/cfx/cfxd.pid";
        pid_t first = 0;
        if (c.taken == Taken::kStore) {
          const Ended started = Finish(StartCfxd({"-d"}));
          first = PidIn(pidFile);
          ASSERT_EQ(started.status, 0) << started.err;
          ASSERT_GT(first, 0) << "the first service wrote no pid file";
        }
        const int region = c.taken == Taken::kRegion
                               ? ::open(SharedFileOfThisTest().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                               : -1;
        if (c.taken == Taken::kRegion) {
          ASSERT_EQ(::flock(region, LOCK_EX), 0) << std::strerror(errno);
        }
        if (c.taken == Taken::kDamaged)
          cfxtest::WriteBytes(cfxtest::TestDir() + "/data/cfx/Data/config3.cfx", std::string(4096, '\x5A'));
        const Ended run = Finish(StartCfxd(daemon ? std::vector<std::string>{"-d"} : std::vector<std::string>{}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.find("LeakSanitizer"), std::string::npos) << "nothing leaks: " << run.err;
        const size_t said = run.err.find(c.said);
        EXPECT_NE(said, std::string::npos) << run.err;
        if (c.refused && said != std::string::npos) {
          const std::string last = "cfxd: the service did not start\n";
          EXPECT_EQ(run.err.compare(run.err.find('\n', said) + 1, last.size(), last), 0)
              << "nothing between the reason and cfxd's last word:\n" << run.err;
        }
        if (c.taken == Taken::kPort) {
          const std::string where = "127.0.0.1 port " + std::to_string(taken.port);
          EXPECT_NE(run.err.find(where + ": Address already in use (" + where + " is taken by process " +
                                 std::to_string(::getpid()) + " ("),
                    std::string::npos)
              << run.err;
        }
        if (c.taken == Taken::kStore) {
          EXPECT_NE(run.err.find("(process " + std::to_string(first) + " (cfxd))"), std::string::npos) << run.err;
          EXPECT_EQ(PidIn(pidFile), first) << "the running service's pid file stays its own";
          ASSERT_EQ(::kill(first, SIGTERM), 0);
          EXPECT_TRUE(WaitUntil([&] { return ProcessGone(first); })) << "the first service did not end on SIGTERM";
        }
        EXPECT_FALSE(std::filesystem::exists(pidFile));
        EXPECT_EQ(TracerLockFiles(), std::vector<std::string>{}) << "a start left its tracer's lock";
        if (region >= 0) ::close(region);
        std::filesystem::remove(cfxtest::TestDir() + "/data/cfx/Data/config3.cfx");
        std::filesystem::remove(SharedFileOfThisTest());
      });
    }
  }
}

// `cfxd -d` returns once the daemon serves: it accepts at once, and the pid
// file names it; SIGTERM ends it, and it takes its pid file and its region
// file with it.
TEST(Cfxd, TheDaemonsParentReturnsOnceItServes) {
  CFX_IN_SERVER_INSTALLATION([] {
    Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
    const uint16_t port = FreePort();
    WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
    const Ended run = Finish(StartCfxd({"-d"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Accepts("127.0.0.1", port));
    const std::string pidFile = cfxtest::TestDir() + "/data/cfx/cfxd.pid";
    const pid_t pid = PidIn(pidFile);
    ASSERT_GT(pid, 0) << "no pid file";
    EXPECT_EQ(cfxtest::ReadBytes("/proc/" + std::to_string(pid) + "/comm"), "cfxd\n");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "the daemon did not end on SIGTERM";
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_FALSE(std::filesystem::exists(SharedFileOfThisTest())) << "nor does its region file stay in /tmp";
  });
}

// The byte of the database's lock file that its writer locks (that of the file's inode).
struct flock WriterByte(const struct stat& file) {
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(static_cast<uint64_t>(file.st_ino) & 0x3FFFFFFFFFFFFFFFull);
  byte.l_len = 1;
  return byte;
}

// Whether another process holds the writer lock of the database file.
bool WriterLockHeld(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  const int fd = ::open((path + ".lock").c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock byte = WriterByte(file);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &byte) == 0 && byte.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Takes the writer lock of the database as a writer of this process would
// hold it: the lock file's descriptor, or -1 when another writer holds it.
int TakeWriterLock(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return -1;
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock byte = WriterByte(file);
  if (::fcntl(fd, F_OFD_SETLK, &byte) == 0) return fd;
  ::close(fd);
  return -1;
}

std::string MainInterfaceKey() {
  RPC_CSTR text = nullptr;
  UuidToString(&cfxRpcServerInterface()->InterfaceId.SyntaxGUID, &text);
  std::string key = text != nullptr ? text : "";
  RpcStringFree(&text);
  return key;
}

bool Published(rpctest::LocatorStandIn& locator, const std::string& uuid) {
  for (const auto& [key, value] : locator.store()) {
    std::string lower = key;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find(uuid) != std::string::npos) return true;
  }
  return false;
}

// A client connected with a registered user; false when it does not connect in 60 s.
bool ConnectClient(uint16_t port, RPC_BINDING_HANDLE& binding, NDR_CCONTEXT& context, uint32_t& user) {
  binding = BindTo(port);
  uint32_t version = 0, change = 0;
  const bool made = WaitUntil([&] {
    try {
      return CallCreate(binding, L"{writer}", 0, 0x40000, &version, &context) == S_OK;
    } catch (...) {
      return false;  // not listening yet
    }
  });
  return made && CallRegisterUser(binding, context, cfxID{}, L"user", L"", 0, &user, &change) == S_OK;
}

// An application opening the default storage in-process while cfxd holds it is
// refused, and says why when the installation asks for failure traces.
void ExpectInProcessWriterRefused(const std::string& database) {
  Link(CFX_LIBRARY, cfxtest::TestDir() + "/libcfx.so");
  const std::string traceSettings = cfxtest::TestDir() + "/cfxtrace.txt";
  std::ofstream(traceSettings) << "3 0\n";  // unexpected and failure traces; cfxd has read its flags already
  const Ended writer = Finish(Start(CFX_IN_PROCESS_WRITER, {cfxtest::TestDir()}, "writer"), "writer");
  std::filesystem::remove(traceSettings);
  char refused[16];
  std::snprintf(refused, sizeof refused, "0x%08x\n", static_cast<unsigned>(CFX_E_READONLYFILE));
  EXPECT_EQ(writer.status, 0) << writer.err;
  EXPECT_TRUE(writer.out.ends_with(refused)) << writer.out << writer.err;
  // The service holds the writer's gate until its open is over, its lock
  // from before then: either one refuses, each saying so.
  const bool lockSaysWhy =
      writer.out.find("OpenConfigStorage: the configuration file " + database + " is open for writing elsewhere") !=
      std::string::npos;
  const bool gateSaysWhy =
      writer.out.find("CcfxWriterGate: another process is opening or holds the configuration file") != std::string::npos;
  EXPECT_TRUE(lockSaysWhy || gateSaysWhy) << writer.out;
}

// Another process takes the store's writer lock after the start's look and
// before the load opens the store (the load held at its test point meanwhile):
// the load fails, names the holder in its trace and is tried again, clients
// are told to retry meanwhile, and once the lock goes the service loads and
// serves. No client is ever told that the store is held. A stop while the
// store is still held cuts the retries short: the load never fails for good.
TEST(Cfxd, AStoreHeldWhenTheLoadOpensItIsWaitedForWhileClientsRetry) {
  CFX_IN_SERVER_INSTALLATION([] {
    Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
    Link(CFX_LIBRARY, cfxtest::TestDir() + "/libcfx.so");
    const uint16_t port = FreePort();
    WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
    const std::string database = cfxtest::TestDir() + "/data/cfx/Data/config3.cfx";
    const Ended made = Finish(Start(CFX_IN_PROCESS_WRITER, {cfxtest::TestDir()}, "writer"), "writer");
    ASSERT_TRUE(made.status == 0 && std::filesystem::exists(database)) << "no store made: " << made.out << made.err;
    const std::string point = LoadPointName(CFX_SVR_LIBRARY);
    ASSERT_FALSE(point.empty()) << "the load's test point is not in " << CFX_SVR_LIBRARY;
    std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "3 0\n";  // failures traced, on standard output
    for (const bool freed : {true, false}) {
      SCOPED_TRACE(freed ? "the store freed" : "stopped while the store is held");
      // A start so slow that its load passed the point before the lock was
      // taken is made again with a longer hold.
      pid_t pid = -1;
      int lock = -1;
      for (const uint32_t hold : {2000u, 8000u, 32000u}) {
        std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << HoldLoadFor(point, hold);
        pid = StartCfxd({});
        ASSERT_TRUE(WaitUntil([&] { return ListensOn(pid, port); })) << "cfxd does not listen";
        if ((lock = TakeWriterLock(database)) >= 0) break;
        ::kill(pid, SIGTERM);
        Finish(pid);
      }
      ASSERT_GE(lock, 0) << "the load opened the store before the lock was taken, at every hold";
      const auto said = [] { return cfxtest::ReadBytes(cfxtest::TestDir() + "/cfxd.out"); };
      EXPECT_TRUE(WaitUntil([&] { return said().find("Failed AsyncGetCfg") != std::string::npos; },
                            std::chrono::seconds(120)))
          << said();

      RPC_BINDING_HANDLE binding = BindTo(port);
      std::vector<HRESULT> answers;
      const auto create = [&] {
        NDR_CCONTEXT context = nullptr;
        uint32_t version = 0;
        answers.push_back(CallCreate(binding, L"{client}", 0, 0x40000, &version, &context));
        if (answers.back() == S_OK) {
          EXPECT_EQ(CallDestroy(binding, &context), S_OK);
        }
        return answers.back();
      };
      EXPECT_EQ(create(), CFX_E_RETRY) << "while the store is held";
      EXPECT_TRUE(WaitUntil([&] { return said().find("; it is tried again") != std::string::npos; })) << said();
      EXPECT_NE(said().find("held by process " + std::to_string(::getpid())), std::string::npos)
          << "the trace names the holder: " << said();
      if (freed) {
        ::close(lock);
        EXPECT_TRUE(WaitUntil([&] { return create() == S_OK; }, std::chrono::seconds(120)))
            << "not served once the store was free: " << said();
      }
      EXPECT_EQ(std::count(answers.begin(), answers.end(), CFX_E_READONLYFILE), 0);
      RpcBindingFree(&binding);
      ::kill(pid, SIGTERM);
      const Ended run = Finish(pid);
      if (!freed) ::close(lock);
      EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
      // Had the stop waited out the retries, the load would have failed for good and said so.
      EXPECT_EQ(run.err.find("does not start"), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find("it is not tried again"), std::string::npos) << run.out;
      std::filesystem::remove(SharedFileOfThisTest());
    }
  });
}

// cfxd serving while twelve clients call and one commits; then the signal. In a network
// namespace of its own (when the system gives one) it uses the fixed ports and
// a stand-in locator; elsewhere ports the test's settings choose.
void ServeAndSignal(int signalNumber, bool remote) {
  // The real service library behind one that notes its stops and clean-ups.
  const std::string calls = cfxtest::TestDir() + "/service-calls";
  std::filesystem::remove(calls);
  Link(CFX_COUNTING_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
  ::setenv("CFX_TEST_REAL_SERVICE", CFX_SVR_LIBRARY, 1);
  ::setenv("CFX_TEST_SERVICE_CALLS", calls.c_str(), 1);
  const bool ownNetwork = ::unshare(CLONE_NEWNET) == 0 && rpctest::LoopbackUp();
  if (!ownNetwork) std::printf("no network namespace here: ports chosen through the test's settings, no locator\n");
  uint16_t local = 61900, bootstrap = 62602, remoteMain = 51700, events = 57616;
  if (!ownNetwork) local = FreePort(), bootstrap = FreePort(), remoteMain = FreePort(), events = FreePort();
  WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(local) + "\nBootstrapEndpoint3 = " +
                       std::to_string(bootstrap) + "\nRemoteServerEndpoint3 = " + std::to_string(remoteMain) +
                       "\nRemoteEventPort3 = " + std::to_string(events) + "\n" +
                       (remote ? "RemoteServerEnabled3 = 1\n" : ""));
  std::unique_ptr<rpctest::LocatorStandIn> locator;
  if (ownNetwork) locator = std::make_unique<rpctest::LocatorStandIn>();
  const pid_t pid = StartCfxd({});
  ASSERT_TRUE(WaitUntil([&] { return ListensOn(pid, local); })) << "cfxd does not listen";
  const std::string database = cfxtest::TestDir() + "/data/cfx/Data/config3.cfx";
  EXPECT_TRUE(WaitUntil([&] { return WriterLockHeld(database); })) << "the default storage is not held open";
  ExpectInProcessWriterRefused(database);
  for (const uint16_t port : {bootstrap, remoteMain, events}) EXPECT_EQ(Accepts("127.0.0.1", port), remote) << port;
  const std::string uuid = MainInterfaceKey();
  if (locator) {
    EXPECT_TRUE(WaitUntil([&] { return Published(*locator, uuid); })) << "not published";
  }

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int n = 0; n < 12; ++n)
    clients.emplace_back([&, n] {
      while (!stop.load()) {
        RPC_BINDING_HANDLE binding = BindTo(local);
        NDR_CCONTEXT context = nullptr;
        uint32_t version = 0;
        try {
          if (CallCreate(binding, ClientName(n), 0, 0x40000, &version, &context) == S_OK) {
            ++served;
            (void)CallDestroy(binding, &context);
          }
        } catch (...) {
          // The service went away under the call: a transport error.
        }
        RpcBindingFree(&binding);
      }
    });
  // One more client commits all along: notifications are on their way to the
  // others when the signal comes.
  std::atomic<int> commits{0};
  clients.emplace_back([&] {
    RPC_BINDING_HANDLE binding = nullptr;
    NDR_CCONTEXT context = nullptr;
    uint32_t user = 0;
    if (!ConnectClient(local, binding, context, user)) return;
    for (uint32_t i = 0; !stop.load(); ++i) {
      try {
        if (CallCommit(binding, context, user, ChangeBuffer().Add(kDeviceClass, NewId(i)).Bytes(), false).result == S_OK)
          ++commits;
      } catch (...) {
        break;  // the service went away
      }
    }
    RpcBindingFree(&binding);
  });
  EXPECT_TRUE(WaitUntil([&] { return served.load() >= 12 && commits.load() >= 3; })) << "the clients were not served";
  ::kill(pid, signalNumber);
  const Ended run = Finish(pid);
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(run.status, 128 + signalNumber) << "it ends by the signal; standard error: " << run.err;
  EXPECT_EQ(cfxtest::ReadBytes(calls), "ServiceStop\nServiceCleanup\nunload\n")
      << "one stop, one clean-up, then the unload, before the signal ends it";
  for (const uint16_t port : {local, bootstrap, remoteMain, events}) EXPECT_FALSE(Accepts("127.0.0.1", port)) << port;
  EXPECT_FALSE(WriterLockHeld(database));
  if (locator) {
    EXPECT_FALSE(Published(*locator, uuid)) << "still published after the stop";
  }
  EXPECT_EQ(TracerLockFiles(), std::vector<std::string>{}) << "a service that ended by its signal left its tracer's lock";
  std::filesystem::remove(SharedFileOfThisTest());
}

TEST(Cfxd, ServesAndEndsByTheSignal) {
  struct Case {
    int signalNumber;
    bool remote;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signalNumber)) + (c.remote ? ", remote on" : ", remote off"));
    CFX_IN_SERVER_INSTALLATION([&] { ServeAndSignal(c.signalNumber, c.remote); });
  }
}

// The service library driven as cfxd drives it, by a program that ends by
// exit: whether stopped by the signal once it served a client's commit,
// stopped while it activates, or failed to start, after its clean-up it
// unloads (and says so), and the leak check at exit finds nothing it left
// behind, its tracer's state included.
TEST(ServiceLibrary, UnloadsAfterItsCleanUpLeavingNothing) {
  enum class Stop { kAfterACommit, kAtOnce, kNone };
  struct Case {
    const char* what;
    Stop stop;
    bool portTaken;
    const char* main;  // ServiceMain's result as the driver prints it
  } cases[] = {
      {"stopped after a client's commit", Stop::kAfterACommit, false, "0x00000000\n"},
      {"stopped while it activates", Stop::kAtOnce, false, "0x00000000\n"},
      {"a failed start", Stop::kNone, true, "0x80004005\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFX_IN_SERVER_INSTALLATION([&] {
      Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
      const TakenPort taken;
      const uint16_t port = c.portTaken ? taken.port : FreePort();
      // Serving, it serves remote callers too: the bootstrap interface and the change port.
      const std::string remote = "RemoteServerEnabled3 = 1\nBootstrapEndpoint3 = " + std::to_string(FreePort()) +
                                 "\nRemoteServerEndpoint3 = " + std::to_string(FreePort()) +
                                 "\nRemoteEventPort3 = " + std::to_string(FreePort()) + "\n";
      WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n" +
                           (c.stop == Stop::kAfterACommit ? remote : ""));
      std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "0 2\n";  // life-cycle messages
      const pid_t pid = Start(CFX_SERVICE_DRIVER,
                              {cfxtest::TestDir() + "/libcfxsvr.so", c.stop == Stop::kAtOnce ? "at-once" : "on-signal"},
                              "driver");
      RPC_BINDING_HANDLE binding = nullptr;
      if (c.stop == Stop::kAfterACommit) {
        NDR_CCONTEXT context = nullptr;
        uint32_t user = 0;
        EXPECT_TRUE(ConnectClient(port, binding, context, user));
        EXPECT_EQ(CallCommit(binding, context, user, ChangeBuffer().Add(kDeviceClass, NewId(1)).Bytes(), false).result,
                  S_OK);
        ::kill(pid, SIGTERM);  // the client holds its connection and its context throughout
      }
      const Ended run = Finish(pid, "driver");
      if (binding != nullptr) RpcBindingFree(&binding);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err.find("LeakSanitizer"), std::string::npos) << run.err;
      // The in-process library, which stays, may trace between the lines.
      const size_t main = run.out.find(c.main);
      ASSERT_NE(main, std::string::npos) << run.out;
      EXPECT_NE(run.out.find("  cfxsvr: Process detach\n", main), std::string::npos) << run.out;
      EXPECT_TRUE(run.out.ends_with("\nunloaded\n")) << run.out;
    });
  }
}

// A signal at any point of the start, or once it serves, ends it by that
// signal; a library it loaded has been unloaded by then.
TEST(Cfxd, ASignalAnyTimeEndsItWithTheLibraryUnloaded) {
  CFX_IN_SERVER_INSTALLATION([] {
    Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
    const uint16_t port = FreePort();
    WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
    std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "0 2\n";  // life-cycle messages
    constexpr int kServing = -1;
    for (const int signalNumber : {SIGTERM, SIGINT}) {
      for (const int delayMs : {0, 5, 20, kServing}) {
        SCOPED_TRACE(std::string(strsignal(signalNumber)) + " after " +
                     (delayMs == kServing ? std::string("it serves") : std::to_string(delayMs) + " ms"));
        const pid_t pid = StartCfxd({});
        if (delayMs == kServing) {
          EXPECT_TRUE(WaitUntil([&] { return ListensOn(pid, port); })) << "cfxd does not listen";
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        ::kill(pid, signalNumber);
        const Ended run = Finish(pid);
        EXPECT_EQ(run.status, 128 + signalNumber) << run.err;
        // A signal before the handlers are set ends it before it loads anything.
        const bool loaded = run.out.find("  cfxsvr: Process attach\n") != std::string::npos;
        if (delayMs == kServing) {
          EXPECT_TRUE(loaded) << run.out;
        }
        if (loaded) {
          EXPECT_NE(run.out.find("  cfxsvr: Process detach\n"), std::string::npos) << run.out;
        }
      }
    }
    std::filesystem::remove(SharedFileOfThisTest());
  });
}

// The service library's traces are switched on by the installation's flags like
// every library's, and each line is out as soon as it is traced: a service
// killed at once loses none. The tracers' lock files it leaves go with the
// next start.
TEST(Cfxd, TheServiceLibraryTracesAndAKillLosesNoLine) {
  CFX_IN_SERVER_INSTALLATION([] {
    Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
    const uint16_t port = FreePort();
    WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
    std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "0 2\n";  // life-cycle messages
    const pid_t pid = StartCfxd({});
    EXPECT_TRUE(WaitUntil([&] { return ListensOn(pid, port); })) << "cfxd does not listen";
    ::kill(pid, SIGKILL);
    const Ended run = Finish(pid);
    std::filesystem::remove(cfxtest::TestDir() + "/cfxtrace.txt");
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_NE(run.out.find("cfxsvr: Process attach"), std::string::npos) << run.out;
    EXPECT_NE(TracerLockFiles(), std::vector<std::string>{});

    const pid_t next = StartCfxd({});
    EXPECT_TRUE(WaitUntil([&] { return ListensOn(next, port); })) << "the next cfxd does not listen";
    ::kill(next, SIGTERM);
    EXPECT_EQ(Finish(next).status, 128 + SIGTERM);
    EXPECT_EQ(TracerLockFiles(), std::vector<std::string>{});
    std::filesystem::remove(SharedFileOfThisTest());
  });
}

// SIGKILL while a client's commit of 2,000 new objects runs: after a restart
// the objects are all there or none is, the old connection answers a
// transport error, and the client connects to the new service.
TEST(Cfxd, AKillDuringACommitLeavesItWholeOrAbsent) {
  constexpr uint32_t kObjects = 2000;
  for (const int delayMs : {0, 15, 60}) {
    SCOPED_TRACE("killed " + std::to_string(delayMs) + " ms into the commit");
    CFX_IN_SERVER_INSTALLATION([&] {
      Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
      const uint16_t port = FreePort();
      WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
      pid_t pid = StartCfxd({});
      RPC_BINDING_HANDLE binding = nullptr;
      NDR_CCONTEXT context = nullptr;
      uint32_t user = 0;
      ASSERT_TRUE(ConnectClient(port, binding, context, user));
      ChangeBuffer list;
      for (uint32_t i = 0; i < kObjects; ++i) list.Add(kDeviceClass, NewId(i));
      const std::vector<uint8_t> bytes = list.Bytes();
      std::atomic<int> outcome{0};  // 1 committed, 2 failed or transport error
      std::thread commit([&] {
        try {
          outcome = CallCommit(binding, context, user, bytes, false).result == S_OK ? 1 : 2;
        } catch (...) {
          outcome = 2;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(pid, SIGKILL);
      EXPECT_EQ(Finish(pid).status, 128 + SIGKILL);
      commit.join();

      pid = StartCfxd({});
      bool raised = false;
      try {
        std::vector<uint8_t> got;
        (void)CallGetOne(binding, cfxrpc::kGetObject, context, user, NewId(0), got);
      } catch (...) {
        raised = true;
      }
      // The old context is gone with the old process; at most the call reconnects and is refused.
      RPC_BINDING_HANDLE fresh = nullptr;
      NDR_CCONTEXT freshContext = nullptr;
      uint32_t freshUser = 0;
      ASSERT_TRUE(ConnectClient(port, fresh, freshContext, freshUser)) << "no connection to the new service";
      uint32_t present = 0, asked = 0;
      for (uint32_t i = 0; i < kObjects; i += 37, ++asked) {
        std::vector<uint8_t> got;
        if (CallGetOne(fresh, cfxrpc::kGetObject, freshContext, freshUser, NewId(i), got) == S_OK && !got.empty())
          ++present;
      }
      EXPECT_TRUE(present == 0 || present == asked) << present << " of " << asked << " objects after the restart";
      if (outcome == 1) {
        EXPECT_EQ(present, asked) << "a commit answered S_OK is lost";
      }
      EXPECT_TRUE(raised || outcome == 1) << "the old connection's call did not fail";
      ::kill(pid, SIGTERM);
      EXPECT_EQ(Finish(pid).status, 128 + SIGTERM);
      RpcBindingFree(&binding);
      RpcBindingFree(&fresh);
      std::filesystem::remove(SharedFileOfThisTest());
    });
  }
}

}  // namespace
}  // namespace svrtest
