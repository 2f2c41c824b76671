// The manager hands each dispatched notification to the reader processes of
// its local and remote clients: a context's commit reaches every other client
// once, and a reader cut off loses its context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/NotifyReaderProcess.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

using namespace std::chrono_literals;

// A commit of one new device by a user of the context; the reply's buffers freed.
// `sent`, when given, receives the list's bytes as the client sent them.
HRESULT CommitNewDevice(CcfxRpcContext& context, std::vector<unsigned char>* sent = nullptr) {
  const uint32_t user = User(context);
  unsigned char *server = nullptr, *changed = nullptr;
  uint32_t serverSize = 0, changeNumber = 0, changedCount = 0, changedSize = 0;
  const auto list = ChangeBuffer().Add(kDeviceClass, NewId(1)).Bytes();
  if (sent != nullptr) *sent = list;
  const HRESULT result = context.CommitChanges(user, static_cast<uint32_t>(list.size()), list.data(), &server,
                                               &serverSize, &changeNumber, 0, &changedCount, &changed, &changedSize);
  std::free(server);
  std::free(changed);
  return result;
}

// A remote client's context, made as for a caller from 127.0.0.1.
int32_t ConnectRemote(const wchar_t* client) {
  CcfxRpcCaller caller;
  caller.peerAddress = "127.0.0.1";
  caller.local = false;
  int32_t cookie = 0;
  uint32_t version = 0;
  EXPECT_EQ(CcfxRpcContextManager::Instance()->CreateServerContext(client, kCfxModeRemote, kNewClient, caller,
                                                                    &version, &cookie),
            S_OK);
  return cookie;
}

TEST(Delivery, ACommitReachesEveryOtherReaderOnceAndStalledReadersLoseTheirContexts) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    SharedName name;
    CcfxRemLocalClientNotifier& local = manager->LocalNotifier();
    ASSERT_EQ(local.CreateSharedMemoryAt(name.path), 0) << local.FailureText();
    // The lag of the whole message counts: honest readers slowed by the sanitizers
    // on a loaded machine stay well inside it, the stalled one never does.
    local.SetReaderDeadline(10s);
    CcfxRemSocketClientNotifierManager& remote = manager->RemoteNotifier();
    remote.SetDeadlines(10s, 2s);
    ASSERT_EQ(remote.Listen("127.0.0.1", 0), 0);
    const int32_t a = Connect(L"{a}"), b = Connect(L"{b}"), stalls = Connect(L"{stalls}");
    const int32_t r1 = ConnectRemote(L"{r1}"), r2 = ConnectRemote(L"{r2}"), mute = ConnectRemote(L"{mute}");
    const int32_t far = ConnectRemote(L"{far}");  // never opens its stream

    Reader readerA(name.path, "{a}", 1);
    Reader readerB(name.path, "{b}", 2);
    Reader readerStalls(name.path, "{stalls}", 2, "stall");
    Reader readerR1(remote.Port(), "{r1}", 2);
    Reader readerR2(remote.Port(), "{r2}", 2);
    Reader readerMute(remote.Port(), "{mute}", 2, "silent");
    for (const char* client : {"{r1}", "{r2}", "{mute}"})
      ASSERT_TRUE(WaitUntil([&] { return remote.Connected(client); })) << client;

    auto context = ContextOf(a);
    std::vector<unsigned char> sent;
    ASSERT_EQ(CommitNewDevice(*context, &sent), S_OK);
    // Then one of the service's own, for everyone: in many chunks (the stalled
    // local reader is cut off between two) and more than a socket holds (the
    // mute remote reader is cut off at the send deadline).
    Bytes own(16 * 1024 * 1024);
    for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    ASSERT_EQ(manager->NotifyChanges(zk::qal::String(), static_cast<uint32_t>(own.size()), own.data(), false), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return manager->Drained(); }));

    ExpectReadAll(readerA);
    EXPECT_TRUE(readerA.Data() == AsText(own)) << "the originator hears of its own commit";
    std::string commit;
    for (Reader* reader : {&readerB, &readerR1, &readerR2}) {
      ExpectReadAll(*reader);
      const std::string heard = reader->Data();
      ASSERT_GT(heard.size(), own.size()) << reader->name;
      EXPECT_TRUE(heard.substr(heard.size() - own.size()) == AsText(own)) << reader->name;
      if (commit.empty()) {
        commit = heard.substr(0, heard.size() - own.size());
        EXPECT_TRUE(commit == AsText(sent)) << "the others hear the list as the client sent it";
      }
      EXPECT_TRUE(heard.substr(0, heard.size() - own.size()) == commit) << reader->name << " heard another commit";
    }
    std::shared_ptr<CcfxRpcContext> found;
    EXPECT_EQ(manager->GetServerContext(stalls, found), CFX_E_NOSERVER) << "the stalled local reader's context ends";
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContext(mute, found) == CFX_E_NOSERVER; }))
        << "the mute remote reader's context ends at the send deadline";
    EXPECT_EQ(manager->GetServerContext(far, found), S_OK) << "a context whose stream has not come keeps its backlog";
    context.reset();
    for (const int32_t cookie : {a, b, r1, r2, far}) EXPECT_EQ(manager->DestroyServerContext(cookie), S_OK);
  });
}

// A client may connect again under the name of an earlier connection while
// news queued for that one still waits (here behind a stalled reader). The
// later connection hears only what was queued after it came, local or remote:
// the earlier one's news would reach it with a gap where the name had no
// channel, and it could not tell.
TEST(Delivery, AConnectionUnderAnEarlierOnesNameHearsOnlyWhatWasQueuedAfterIt) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    SharedName name;
    CcfxRemLocalClientNotifier& local = manager->LocalNotifier();
    ASSERT_EQ(local.CreateSharedMemoryAt(name.path), 0) << local.FailureText();
    // Far longer than the few calls that bring both names back.
    local.SetReaderDeadline(3s);
    CcfxRemSocketClientNotifierManager& remote = manager->RemoteNotifier();
    ASSERT_EQ(remote.Listen("127.0.0.1", 0), 0);
    const int32_t stalls = Connect(L"{stalls}");
    int32_t a = Connect(L"{a}");
    int32_t r = ConnectRemote(L"{r}");  // its stream never comes: what it is sent waits in its backlog
    Reader readerStalls(name.path, "{stalls}", 2, "stall");
    // Each a list of its own; from "{a}" it is for the others only.
    const auto notify = [&](const wchar_t* from, int n) {
      const Bytes list = ChangeBuffer().Add(kDeviceClass, NewId(n)).Bytes();
      EXPECT_EQ(manager->NotifyChanges(zk::qal::String(from), static_cast<uint32_t>(list.size()), list.data(), true),
                S_OK);
      return list;
    };
    uint64_t backlog = notify(L"{a}", 1).size() + 4;
    ASSERT_TRUE(WaitUntil([&] { return readerStalls.Stalled() && remote.BacklogBytes("{r}") == backlog; }));
    // The next pass waits for the stalled reader until the lag bound.
    backlog += notify(L"{a}", 2).size() + 4;
    ASSERT_TRUE(WaitUntil([&] { return remote.BacklogBytes("{r}") == backlog; }));
    notify(L"", 3);  // for the first {a} and {r}: waits behind that pass
    EXPECT_EQ(manager->DestroyServerContext(a), S_OK);
    EXPECT_EQ(manager->DestroyServerContext(r), S_OK);
    a = Connect(L"{a}");
    r = ConnectRemote(L"{r}");
    ASSERT_FALSE(manager->Drained()) << "the stalled reader no longer held the deliveries up";
    Reader readerA(name.path, "{a}", 1);
    Reader readerR(remote.Port(), "{r}", 1);
    ASSERT_TRUE(WaitUntil([&] { return manager->Drained(); }));
    const Bytes after = notify(L"", 4);
    for (Reader* reader : {&readerA, &readerR}) {
      ExpectReadAll(*reader);
      EXPECT_TRUE(reader->Data() == AsText(after)) << reader->name << " heard news queued before it connected";
    }
    std::shared_ptr<CcfxRpcContext> found;
    EXPECT_EQ(manager->GetServerContext(stalls, found), CFX_E_NOSERVER) << "the stalled reader's context ends";
    for (const int32_t cookie : {a, r}) EXPECT_EQ(manager->DestroyServerContext(cookie), S_OK);
  });
}

// A second context under a name in use would take over the first client's
// delivery record, and its end would remove it: refused, local or remote.
TEST(Delivery, ANameInUseIsRefusedSoNoClientCanSilenceAnother) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    SharedName name;
    CcfxRemLocalClientNotifier& local = manager->LocalNotifier();
    ASSERT_EQ(local.CreateSharedMemoryAt(name.path), 0) << local.FailureText();
    CcfxRemSocketClientNotifierManager& remote = manager->RemoteNotifier();
    ASSERT_EQ(remote.Listen("127.0.0.1", 0), 0);
    auto create = [&](const wchar_t* client, bool isLocal, int32_t* cookie) {
      CcfxRpcCaller caller;
      caller.peerAddress = "127.0.0.1";
      caller.local = isLocal;
      caller.user = ::getuid();
      caller.userKnown = true;
      uint32_t version = 0;
      return manager->CreateServerContext(client, isLocal ? 0 : kCfxModeRemote, kNewClient, caller, &version, cookie);
    };
    const int32_t a = Connect(L"{a}"), b = Connect(L"{b}");
    int32_t r = 0;
    ASSERT_EQ(create(L"{r}", false, &r), S_OK);
    Reader readerA(name.path, "{a}", 1);
    Reader readerR(remote.Port(), "{r}", 1);
    ASSERT_TRUE(WaitUntil([&] { return remote.Connected("{r}"); }));

    struct Case {
      const wchar_t* name;
      bool local;
    };
    for (const Case& c : {Case{L"{a}", true}, Case{L"{a}", false}, Case{L"{r}", false}, Case{L"{r}", true}}) {
      int32_t taken = 0;
      EXPECT_EQ(create(c.name, c.local, &taken), CFX_E_INVALIDOBJECT);
      if (taken != static_cast<int32_t>(0xBADCBADCu)) manager->DestroyServerContext(taken);
    }

    auto context = ContextOf(b);
    ASSERT_EQ(CommitNewDevice(*context), S_OK);
    ExpectReadAll(readerA);
    ExpectReadAll(readerR);
    context.reset();
    for (const int32_t cookie : {a, b, r}) EXPECT_EQ(manager->DestroyServerContext(cookie), S_OK);
  });
}

TEST(Delivery, WithRemoteAccessOffOrOfflineNoChangePortIsOpened) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    EXPECT_EQ(manager->StartRemoteNotification(false), 0);
    EXPECT_EQ(manager->RemoteNotifier().Port(), 0) << "remote access is off by default";
    EXPECT_EQ(manager->StartRemoteNotification(true), 0);
    EXPECT_EQ(manager->RemoteNotifier().Port(), 0);
  });
}

TEST(Delivery, TheActivationMakesTheSharedFileNamedAfterTheOfflineStorageAsWritten) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const std::string storage = "cfxTest" + std::to_string(::getpid());
    const std::string path = "/tmp/" + storage + ":CFX:EventSharedMemory";
    ::unlink(path.c_str());
    const std::wstring wide(storage.begin(), storage.end());
    EXPECT_EQ(manager->SetOfflineStorageName(wide.c_str()), 0) << manager->LocalNotifier().FailureText();
    struct stat made{};
    EXPECT_EQ(::lstat(path.c_str(), &made), 0) << path;
    EXPECT_EQ(made.st_size, 0x100000);
    EXPECT_TRUE(manager->LocalNotifier().Mapped());
    ::unlink(path.c_str());
  });
}

}  // namespace
}  // namespace svrtest
