#pragma once
// A commit through the storage proxy of change-list bytes (as
// svrtest::ChangeBuffer makes them), for the tests and benchmarks that run a
// proxy against a real service: the list is loaded, committed under
// `sourceCookie`, and every reference released.
#include <cstdint>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"

namespace clienttest {

// The load's failure, or the commit's answer.
inline HRESULT Commit(CcfxRpcStorageProxy* proxy, uint32_t sourceCookie, const std::vector<unsigned char>& bytes) {
  auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
  list->AddRef();
  CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
  HRESULT result = list->Load(&in);
  CcfxChangeList* server = nullptr;
  uint32_t change = 0;
  if (result == S_OK) result = proxy->CommitChanges(nullptr, 0, sourceCookie, list, &server, &change);
  if (server != nullptr) server->Release();
  list->Release();
  return result;
}

}  // namespace clienttest
