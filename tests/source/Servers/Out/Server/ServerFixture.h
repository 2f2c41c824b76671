#pragma once
// Helpers of the service library's tests: the manager of the process, clients
// connected the way the RPC layer will connect them, objects made through the
// configuration, and a reader of multi-object replies written from the
// format's description (not from the code under test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "support/ComPtr.h"

namespace svrtest {

// Core classes and attributes.
constexpr GUID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
constexpr GUID kPciBusClass = {0x61f9cdaa, 0xdaa3, 0x4c08, {0xa7, 0x09, 0x39, 0x78, 0xf2, 0x1a, 0x73, 0xd1}};
constexpr uint32_t kProductNumber = 0x58C00010;  // u32 of a device
constexpr uint32_t kIsPresent = 0x5AC00011;      // i32 of a device
constexpr uint32_t kBus = 0x20C00012;            // reference of a device
constexpr uint32_t kIdentifier = 0xE0C10001;     // GUID of every configured object
constexpr uint32_t kGroup = 0x58C00002;          // u32 of every configured object
constexpr uint32_t kDependencies = 0xE2C0C005;   // reference array of every configured object

constexpr uint32_t kNewClient = 0x40000;
constexpr uint32_t kOldClient = 0x30000;

// The manager of this (child) process for one scope.
struct ManagerScope {
  ManagerScope() { CcfxRpcContextManager::Initialize(); }
  ~ManagerScope() { CcfxRpcContextManager::Uninitialize(); }
  CcfxRpcContextManager& operator*() const { return *CcfxRpcContextManager::Instance(); }
  CcfxRpcContextManager* operator->() const { return CcfxRpcContextManager::Instance(); }
};

inline std::wstring ClientName(int n) { return L"{client-" + std::to_wstring(n) + L"}"; }

// This program's user as a local caller.
inline CcfxRpcCaller LocalCaller(uid_t user = ::getuid()) {
  CcfxRpcCaller caller;
  caller.peerAddress = "127.0.0.1";
  caller.user = user;
  caller.userKnown = true;
  return caller;
}

// A client connected as the caller (by default this program's user, local),
// retrying while the configuration loads; 0 (and a test failure) when it does
// not connect within 60 s.
inline int32_t Connect(const std::wstring& name, uint32_t version = kNewClient,
                       const CcfxRpcCaller& caller = LocalCaller()) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int32_t cookie = 0;
    uint32_t serverVersion = 0;
    const HRESULT result =
        CcfxRpcContextManager::Instance()->CreateServerContext(name.c_str(), 0, version, caller, &serverVersion, &cookie);
    if (result == S_OK) return cookie;
    if (result != CFX_E_RETRY || std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "CreateServerContext answered " << std::hex << static_cast<uint32_t>(result);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::shared_ptr<CcfxRpcContext> ContextOf(int32_t cookie) {
  std::shared_ptr<CcfxRpcContext> context;
  EXPECT_EQ(CcfxRpcContextManager::Instance()->GetServerContext(cookie, context), S_OK);
  return context;
}

// A user registered on the context.
inline uint32_t User(CcfxRpcContext& context, int n = 1, const wchar_t* group = nullptr, uint32_t flags = 0) {
  cfxID id{};
  id.Data1 = static_cast<uint32_t>(n);
  uint32_t cookie = 0;
  EXPECT_EQ(context.RegisterUser(id, L"user", group, flags, &cookie), S_OK);
  return cookie;
}

// A committed object of the class, its attributes set by `fill`.
template <class Fill>
cfxID MakeObject(IcfxConfiguration* configuration, const GUID& klass, Fill fill) {
  IcfxObject* made = nullptr;
  EXPECT_EQ(configuration->CreateInstance(klass, 1, &made), S_OK);
  if (made == nullptr) return cfxID{};
  fill(made);
  cfxID id{};
  made->GetID(&id);
  made->Release();
  EXPECT_EQ(configuration->Commit(0, nullptr), S_OK);
  return id;
}
inline cfxID MakeDevice(IcfxConfiguration* configuration, uint32_t product) {
  return MakeObject(configuration, kDeviceClass, [&](IcfxObject* o) { o->SetU32(kProductNumber, product); });
}

// One record of a multi-object reply.
struct Record {
  bool idOnly = false;
  std::vector<unsigned char> bytes;  // the body, or the 16-byte ID
  cfxID Id() const {
    cfxID id{};
    // A body holds the object's ID after its leading 32-bit word.
    const size_t at = idOnly ? 0 : 4;
    if (bytes.size() >= at + 16) std::memcpy(&id, bytes.data() + at, 16);
    return id;
  }
};

inline uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

// Reads n records from a reply (a reply of size 0 holds none) and frees it.
inline std::vector<Record> ReadReply(uint32_t n, unsigned char* buffer, uint32_t size) {
  std::vector<Record> records;
  if (size == 0) {
    EXPECT_EQ(buffer, nullptr);
    return records;
  }
  EXPECT_GE(size, 4 * n);
  const uint32_t area = 4 * n;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t entry = Le32(buffer + 4 * i);
    const uint32_t begin = area + (entry & 0x7FFFFFFF);
    uint32_t end = size;
    if (i + 1 < n) end = area + (Le32(buffer + 4 * (i + 1)) & 0x7FFFFFFF);
    Record record;
    record.idOnly = (entry & 0x80000000u) != 0;
    if (begin <= end && end <= size) record.bytes.assign(buffer + begin, buffer + end);
    if (record.idOnly) {
      EXPECT_EQ(record.bytes.size(), 16u);
    }
    records.push_back(std::move(record));
  }
  std::free(buffer);
  return records;
}

// The records of a reply that came over the wire (the reply stays as it is).
inline std::vector<Record> RecordsOf(uint32_t n, const std::vector<unsigned char>& reply) {
  unsigned char* copy = nullptr;
  if (!reply.empty()) {
    copy = static_cast<unsigned char*>(std::malloc(reply.size()));
    std::memcpy(copy, reply.data(), reply.size());
  }
  return ReadReply(n, copy, static_cast<uint32_t>(reply.size()));
}

inline bool SameId(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof(cfxID)) == 0; }

// Waits until the condition holds; false after the limit.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace svrtest
