// The manager hands each dispatched notification to the local clients' reader
// processes: a context's commit reaches every other local client once, a
// remote context gets no local record, and a reader cut off loses its context.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/NotifyReaderProcess.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

using namespace std::chrono_literals;

// Two messages go out, a commit by the first client and then a notification of the service's own,
// and what each reader got shows who was served. The contexts are made first, since the readers go
// by their clients' names.
TEST(LocalDelivery, ACommitReachesEveryOtherLocalReaderOnceAndAStalledReadersContextEnds) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    SharedName name;
    CcfxRemLocalClientNotifier& local = manager->LocalNotifier();
    ASSERT_EQ(local.CreateSharedMemoryAt(name.path), 0) << local.FailureText();
    // The bound is short because the stalled reader is meant to run into it, and the delivery
    // waits for that.
    local.SetReaderDeadline(500ms);
    const int32_t a = Connect(L"{a}"), b = Connect(L"{b}"), stalls = Connect(L"{stalls}");
    CcfxRpcCaller remote;
    remote.peerAddress = "192.0.2.7";
    remote.local = false;
    int32_t far = 0;
    uint32_t version = 0;
    ASSERT_EQ(manager->CreateServerContext(L"{far}", kCfxModeRemote, kNewClient, remote, &version, &far), S_OK);

    // The number is how many messages the reader expects: one for the originator, which is left
    // out of its own commit, and two for the others.
    Reader readerA(name.path, "{a}", 1);
    Reader readerB(name.path, "{b}", 2);
    Reader readerStalls(name.path, "{stalls}", 2, "stall");
    auto context = ContextOf(a);
    const uint32_t user = User(*context);
    unsigned char* server = nullptr;
    unsigned char* changed = nullptr;
    uint32_t serverSize = 0, changeNumber = 0, changedCount = 0, changedSize = 0;
    const auto list = ChangeBuffer().Add(kDeviceClass, NewId(1)).Bytes();
    ASSERT_EQ(context->CommitChanges(user, static_cast<uint32_t>(list.size()), list.data(), &server, &serverSize,
                                     &changeNumber, 0, &changedCount, &changed, &changedSize),
              S_OK);
    // The commit hands both buffers over to the caller, who frees them.
    std::free(server);
    std::free(changed);
    // Then one of the service's own, for everyone; large enough that the stalled
    // reader is cut off between its chunks.
    const Bytes own = Pattern(1500000, 7);
    // A chunk carries at most 0xFFFFC (1048572) bytes, so these 1500000 go as two, of 1048572 and
    // 451428.
    ASSERT_EQ(manager->NotifyChanges(zk::qal::String(), static_cast<uint32_t>(own.size()), own.data(), false), S_OK);
    // Delivery can go on after the call returns, so the checks below have to wait until the
    // manager has drained.
    ASSERT_TRUE(WaitUntil([&] { return manager->Drained(); }));

    ExpectReadAll(readerA);
    ExpectReadAll(readerB);
    EXPECT_TRUE(readerA.Data() == AsText(own)) << "the originator hears of its own commit";
    const std::string heardByB = readerB.Data();
    // The commit's own bytes are made by the service and not known here. B must have more than the
    // notification, and the notification must come last.
    ASSERT_GT(heardByB.size(), own.size());
    EXPECT_TRUE(heardByB.substr(heardByB.size() - own.size()) == AsText(own));
    std::shared_ptr<CcfxRpcContext> gone;
    EXPECT_EQ(manager->GetServerContext(stalls, gone), CFX_E_NOSERVER) << "the stalled reader's context ends";
    EXPECT_EQ(manager->GetServerContext(far, gone), S_OK) << "a remote context has no local record to be cut off";
    context.reset();
    // The stalled client is not in this list because its context has already ended.
    for (const int32_t cookie : {a, b, far}) EXPECT_EQ(manager->DestroyServerContext(cookie), S_OK);
  });
}

// The name is set through the manager, and the file is then looked for under the exact path that
// name should give.
TEST(LocalDelivery, TheActivationMakesTheSharedFileNamedAfterTheOfflineStorageAsWritten) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    // The process id keeps test runs at the same time apart: process 1234 gets
    // /tmp/cfxTest1234:CFX:EventSharedMemory.
    const std::string storage = "cfxTest" + std::to_string(::getpid());
    const std::string path = "/tmp/" + storage + ":CFX:EventSharedMemory";
    ::unlink(path.c_str());
    // Copying character by character is enough to widen the name, which is plain ASCII.
    const std::wstring wide(storage.begin(), storage.end());
    EXPECT_EQ(manager->SetOfflineStorageName(wide.c_str()), 0) << manager->LocalNotifier().FailureText();
    struct stat made{};
    // lstat looks at the entry itself, so a link at the name would not pass for the file; its size
    // must be 0x100000 bytes, 1 MiB.
    EXPECT_EQ(::lstat(path.c_str(), &made), 0) << path;
    EXPECT_EQ(made.st_size, 0x100000);
    EXPECT_TRUE(manager->LocalNotifier().Mapped());
    ::unlink(path.c_str());
  });
}

}  // namespace
}  // namespace svrtest
