#pragma once
// GoogleTest's Notification over a Win32 event, for tool chains of the win32 thread
// model (no std::mutex): included ahead of GoogleTest in the Windows test builds.
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : fEvent(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() { ::CloseHandle(fEvent); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  void Notify() { ::SetEvent(fEvent); }
  void WaitForNotification() { ::WaitForSingleObject(fEvent, INFINITE); }

 private:
  HANDLE fEvent;
};

}  // namespace internal
}  // namespace testing
