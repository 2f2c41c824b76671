#pragma once
// Status mapping and the debug-message channel of the out-of-process client's
// component-object classes: formatted texts go to one process-wide hook.
#include <cstdint>

#include "support/ComBase.h"

// Receives each debug message as a NUL-terminated narrow text.
class IZKDebugMessageHook {
 public:
  virtual void OnDebugMessage(const char* text) = 0;

 protected:
  ~IZKDebugMessageHook() = default;
};

// A negative status s gives 0x800A0000 | -s; 0 and positive statuses give S_OK.
HRESULT zkStatusToHResult(int32_t status);

void zkSetDebugMessageHook(IZKDebugMessageHook* hook);
void zkClearDebugMessageHook();

// Formats with printf rules (cut to 1023 bytes) and hands the text to the hook;
// without a hook nothing is formatted. Messages are delivered one at a time; a
// message sent from inside the hook on the same thread is dropped.
void zkDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The GUID as "%8x-%4x-%4x-" and its eight last bytes as "%2x" each: fields
// are padded with blanks, and the last eight bytes have no hyphen between them.
void zkDebugMessageGuid(const GUID& guid);
