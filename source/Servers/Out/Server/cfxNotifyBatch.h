#pragma once
// What one pass of the notifier queue hands each reader. Each notification
// names the readers it is for (their channels, taken when it was queued); a
// reader's notifications go to it in queue order, each once.
//
// Several notifications reach a reader in one message where the reader loses
// nothing by it: the message is then one change list that nests each of them,
// whole and in order, as composites (a reader applies a list's composites in
// order, as it does a commit's cascade). That holds when each part can be
// nested within the readers' depth limit, when the parts name at most one
// client group (the message carries that group and its last change number, so
// a reader waiting for its group's number sees it), and within
// kCfxMaxMergedMessage bytes. Otherwise a reader gets several messages, still
// in order.
//
// Readers whose notifications are the same share one message, so that a pass
// writes one message per distinct set of readers.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "source/Servers/Out/Server/CcfxRpcNotifierQueue.h"

// A merged message grows no larger than this; a larger notification goes alone.
inline constexpr uint32_t kCfxMaxMergedMessage = 4u << 20;

struct CcfxNotifyMessage {
  std::vector<unsigned char> merged;                 // a list nesting several notifications
  const std::vector<unsigned char>* single = nullptr;  // or one notification's own bytes
  std::vector<CfxReaderId> targets;                  // the readers' channels
  std::chrono::steady_clock::time_point queued;      // when its first part was queued

  const unsigned char* Data() const noexcept { return single != nullptr ? single->data() : merged.data(); }
  uint32_t Size() const noexcept {
    return static_cast<uint32_t>(single != nullptr ? single->size() : merged.size());
  }
};

// Which of a notification's reader lists a plan is for.
enum class CfxReaderKind { kLocal, kRemote };

// The messages for the readers of that kind the notifications name, in an
// order in which each reader gets its own in queue order. Empty notifications
// reach nobody. May throw std::bad_alloc.
std::vector<CcfxNotifyMessage> cfxPlanNotifyMessages(const std::deque<CcfxRpcNotification>& batch,
                                                     CfxReaderKind kind);
