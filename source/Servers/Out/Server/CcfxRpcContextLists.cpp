// The bytes of committed change lists: the replies and the notifications made
// of them once the configuration took a change. From then on nothing here may
// make the change look refused: what cannot be made is traced and worked
// around, never answered as the call's failure.
#include <cstdlib>
#include <cstring>
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/CcfxRpcContext.h"
#include "support/ComPtr.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"

// The list is written to a stream first and copied to a malloc block only once its final size is
// known. The caller owns that block and must give it back with std::free. Both outputs are cleared
// at the start, so a failure leaves null and 0.
HRESULT CcfxRpcContext::SaveList(IcfxChangeList* list, uint32_t reserve, unsigned char** buffer, uint32_t* size) {
  *buffer = nullptr;
  *size = 0;
  CcfxOutputStream stream;
  HRESULT result = stream.Reserve(reserve);
  if (SUCCEEDED(result)) result = list->Save(&stream);
  if (FAILED(result)) return result;
  // An empty list is a success with a null buffer. malloc(0) may return null, which the next test
  // would take for a lack of memory.
  if (stream.Size() == 0) return S_OK;
  auto* block = static_cast<unsigned char*>(std::malloc(stream.Size()));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memcpy(block, stream.Data(), stream.Size());
  *buffer = block;
  *size = stream.Size();
  return S_OK;
}

// The client's list is copied by saving and loading it again, so that the cascade's changes and
// the cookie go into the copy and the client's own list is only read.
HRESULT CcfxRpcContext::MergeLists(IcfxChangeList* client, IcfxChangeList* cascade, bool grouped, uint32_t cookie,
                                   unsigned char** buffer, uint32_t* size) {
  unsigned char* saved = nullptr;
  uint32_t savedSize = 0;
  HRESULT result = SaveList(client, 1024, &saved, &savedSize);
  if (FAILED(result)) return result;
  // A throw from here must not skip the std::free below. The block is freed after the try scope,
  // when the input stream and the copy made from it are gone.
  try {
    auto* copy = new CcfxChangeList(1, cfxID{}, nullptr);
    copy->AddRef();
    const CZKComPtr<IcfxChangeList> held(copy);
    CcfxInputStream input(savedSize, saved);
    result = copy->Load(&input);
    if (SUCCEEDED(result)) result = copy->AppendChanges(cascade);
    if (SUCCEEDED(result) && grouped) result = copy->SetCookie(cookie);
    if (SUCCEEDED(result)) result = SaveList(copy, 1024, buffer, size);
  } catch (const std::bad_alloc&) {
    result = E_OUTOFMEMORY;
  }
  std::free(saved);
  return result;
}

// A null list, or one of another implementation, has no depth to ask for. It counts as one past
// kMaxNesting, so a test against that limit finds it too deep.
int CcfxRpcContext::DepthOf(IcfxChangeList* list) {
  const auto* known = dynamic_cast<const CcfxChangeList*>(list);
  return known != nullptr ? known->Depth() : CcfxChangeList::kMaxNesting + 1;
}

// The reply and the broadcast carry the same bytes. Nothing is returned: a list that cannot be
// saved leaves a null reply and no broadcast, with only a trace.
void CcfxRpcContext::ReplyAndBroadcast(IcfxChangeList* list, const char* signature, unsigned char** buffer,
                                       uint32_t* size) {
  *buffer = nullptr;
  *size = 0;
  CcfxOutputStream stream;
  HRESULT result = stream.Reserve(1024);
  if (SUCCEEDED(result)) result = list->Save(&stream);
  if (FAILED(result)) {
    if (result == E_OUTOFMEMORY) cfxReportAllocationFailure(signature);
    cfTraceIfFlagged("CcfxRpcContext - a committed change list could not be written for the clients",
                     kCfTraceFailure);
    return;
  }
  if (stream.Size() == 0) return;
  // The one test point of this file: the reply's allocation.
  auto* block = CFX_TEST_POINT_NT() ? nullptr : static_cast<unsigned char*>(std::malloc(stream.Size()));
  if (block == nullptr) {
    // Without its reply the caller's client would never learn of the change:
    // the notification reaches it too.
    cfxReportAllocationFailure(signature);
    // The false lets the notification go to the caller's client too; the usual call below leaves
    // that argument at its default.
    BroadcastChanges(stream.Size(), stream.Data(), DepthOf(list), false);
    return;
  }
  std::memcpy(block, stream.Data(), stream.Size());
  *buffer = block;
  *size = stream.Size();
  BroadcastChanges(stream.Size(), stream.Data(), DepthOf(list));
}

// Two broadcasts stand in for the merged one, the client's part first. If the client's bytes
// cannot be copied, neither part goes out.
void CcfxRpcContext::BroadcastUnmerged(uint32_t clientSize, const unsigned char* clientBuffer, int clientDepth,
                                       bool grouped, uint32_t changeNumber, IcfxChangeList* cascade) {
  cfTraceIfFlagged("CcfxRpcContext::CommitChanges - the merged list cannot be made: its two parts are queued",
                   kCfTraceFailure);
  std::vector<unsigned char> received;
  try {
    // The copy is needed because a grouped list is patched below: when its first four bytes are 1,
    // 0, 0, 0, the change number replaces bytes 4 to 7, lowest byte first. 0x0102 becomes 02 01 00
    // 00.
    received.assign(clientBuffer, clientBuffer + clientSize);
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure("HRESULT CcfxRpcContext::CommitChanges(u32, u32, const unsigned char*, unsigned "
                               "char**, u32*, u32*, BOOL, u32*, unsigned char**, u32*)");
    return;
  }
  // The change number in the client's list, as the merged one would carry it.
  if (grouped && received.size() >= 8 && received[0] == 1 && received[1] == 0 && received[2] == 0 && received[3] == 0)
    for (int i = 0; i < 4; ++i) received[4 + i] = static_cast<unsigned char>(changeNumber >> (8 * i));
  BroadcastChanges(static_cast<uint32_t>(received.size()), received.data(), clientDepth);
  CcfxOutputStream stream;
  if (SUCCEEDED(stream.Reserve(1024)) && SUCCEEDED(cascade->Save(&stream)))
    BroadcastChanges(stream.Size(), stream.Data(), DepthOf(cascade));
  else
    cfTraceIfFlagged("CcfxRpcContext::CommitChanges - the cascade's changes could not be queued", kCfTraceFailure);
}

// A missing interface is turned into E_NOINTERFACE, so that it shares the one trace with a failed
// notification.
void CcfxRpcContext::TellObservers(IcfxChangeList* list) {
  IcfxServerSynchronizedConfiguration* synchronized = Synchronized();
  const HRESULT result = synchronized != nullptr ? synchronized->NotifyChangesAsync(list) : E_NOINTERFACE;
  if (synchronized != nullptr) synchronized->Release();
  if (FAILED(result))
    cfTraceIfFlagged("CcfxRpcContext - the configuration's observers could not be told of a committed change",
                     kCfTraceFailure);
}
