#pragma once
// A client of a started server as the interface tests use it: a context made
// on the owner's connection with a user registered on it, and a second
// connection of the same process, on which the owner's cookie must reach
// nothing.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"

namespace svrtest {

struct OwnedClient {
  RPC_BINDING_HANDLE owner = nullptr;
  RPC_BINDING_HANDLE other = nullptr;
  NDR_CCONTEXT context = nullptr;
  uint32_t user = 0;
};

// A fatal failure when the context or the user is refused: call it under
// ASSERT_NO_FATAL_FAILURE.
inline void OpenOwnedClient(uint16_t port, const wchar_t* name, OwnedClient& client) {
  client.owner = BindTo(port);
  client.other = BindTo(port);
  uint32_t version = 0, change = 0;
  ASSERT_EQ(CallCreate(client.owner, name, 0, kNewClient, &version, &client.context), S_OK);
  ASSERT_EQ(CallRegisterUser(client.owner, client.context, cfxID{}, L"user", L"", 0, &client.user, &change), S_OK);
}

}  // namespace svrtest
