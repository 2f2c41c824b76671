#include "tests/fuzz/client/NotificationCase.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "tests/source/Servers/Out/Client/FakeRemoteStorage.h"

namespace cfxfuzz {
namespace {

// A service that has no object and no class.
class EmptyService final : public clienttest::FakeStorage {
 public:
  HRESULT GetClass(uint32_t, const cfxID*, unsigned char**, uint32_t*) override { return CFX_E_NOTFOUND; }
  HRESULT GetObject(uint32_t, const cfxID*, unsigned char**, uint32_t*) override { return CFX_E_NOOBJECT; }
  HRESULT GetObjectsByClass(uint32_t, uint32_t, const cfxID*, const cfxID*, unsigned char**,
                            uint32_t*) override {
    return CFX_E_NOOBJECT;
  }
};

}  // namespace

bool RunNotificationCase(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  const uint32_t early = data[0] & 0x3;  // lists that arrive before the configuration is held
  // The lists: each a little-endian u16 length, then its bytes (the last may be cut).
  std::vector<std::pair<const uint8_t*, uint32_t>> lists;
  for (size_t at = 1; at < size;) {
    const size_t length = at + 2 <= size ? data[at] | static_cast<size_t>(data[at + 1]) << 8 : 0;
    at = std::min(size, at + 2);
    const size_t taken = std::min(length, size - at);
    lists.emplace_back(data + at, static_cast<uint32_t>(taken));
    at += taken;
  }
  EmptyService service;
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  if (FAILED(CZKComObject<CcfxClientConfiguration>::CreateInstance(&made))) return false;
  made->MarkNotShared();
  if (FAILED(made->PrepareWithoutServiceForTest(&service))) return false;
  IcfxConfiguration6* held = made;
  bool holding = false;
  for (size_t n = 0; n < lists.size(); ++n) {
    if (n == early) {
      held->AddRef();
      holding = true;
    }
    made->NotifyChanges(lists[n].second, lists[n].first);
  }
  if (!holding) {
    held->AddRef();
    // Even a list that cannot be read lets the waiting ones through.
    made->NotifyChanges(0, nullptr);
  }
  bool ok = made->DeferredListCountForTest() == 0;
  ok = ok && made->PendingChanges()->HasChanges() == S_FALSE;
  held->Release();
  return ok && service.references == 1;
}

}  // namespace cfxfuzz
