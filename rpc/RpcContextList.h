#pragma once
// The live server context handles of every connection, so that a lost
// connection runs each one's rundown once.
//
// Entries are keyed by the connection's process-unique number, never by its
// socket: a later connection may get the same descriptor. The list's mutex is
// never held while a rundown runs.
#include <cstddef>
#include <cstdint>

using NDR_RUNDOWN = void (*)(void* context);

inline constexpr size_t kRpcServerContextRecord = 12;  // third word: the value

// Appends {connection, copy of the record, rundown}; raises 14 without memory.
void RpcContextListAdd(uint64_t connection, const uint8_t* record, NDR_RUNDOWN rundown);
// Removes this connection's entry of that value without running it; false when none.
bool RpcContextListRemove(uint64_t connection, uint32_t value);
// Takes out every entry of the connection and runs each rundown with its value.
void RpcContextListRundown(uint64_t connection);
size_t RpcContextListCount(uint64_t connection);
// True when the connection holds a live handle of that value with that rundown
// (the kind of handle): a value counts only on the connection it was made on.
bool RpcContextListHolds(uint64_t connection, uint32_t value, NDR_RUNDOWN rundown);
// The connection's live handles of one kind.
size_t RpcContextListCountOf(uint64_t connection, NDR_RUNDOWN rundown);
