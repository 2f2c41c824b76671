#pragma once
// Client transactions, the transaction lock, the service's status and the
// process-wide database lock.
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTypes.h"

inline constexpr IID IID_IcfxSynchronizedConfiguration = {0xd6de0d39, 0x16a8, 0x47da, {0x84, 0x8c, 0xdd, 0x2d, 0xda, 0x76, 0xd8, 0x23}};
inline constexpr IID IID_IcfxServerSynchronizedConfiguration = {0x727cd651, 0x7c49, 0x45da, {0x88, 0x3f, 0x8c, 0xe0, 0x73, 0x32, 0xae, 0x69}};
inline constexpr IID IID_IcfxServerSynchronizedConfiguration2 = {0x2126936c, 0x35af, 0x46fd, {0xa4, 0xfd, 0x76, 0x0f, 0x2a, 0xf5, 0x5c, 0x9c}};
inline constexpr IID IID_IcfxTransactionLockCfg = {0xcc7ada99, 0x4e02, 0x4f7a, {0x87, 0xda, 0x03, 0x54, 0x9b, 0x2b, 0xaf, 0xc4}};
inline constexpr IID IID_IcfxServerStatus = {0x2e10153d, 0xd08b, 0x4988, {0x97, 0x36, 0x7b, 0x8f, 0xad, 0x66, 0xb6, 0x73}};
inline constexpr IID IID_IcfxCriticalSection = {0x12910436, 0xce72, 0x46a5, {0x81, 0x00, 0x3f, 0x0f, 0xa1, 0x22, 0x85, 0xbc}};

// The client side of client transactions.
class IcfxSynchronizedConfiguration : public IUnknown {
 public:
  virtual HRESULT CanClientTransact(BOOL* out) = 0;
  virtual HRESULT ClientTransactionComplete() = 0;
};

// The server side of client transactions and of the active group. A client
// that has no transaction is unknown: GetClientTransactionCount and
// AddClientTransactionLevel answer S_FALSE for it and write nothing.
class IcfxServerSynchronizedConfiguration : public IUnknown {
 public:
  virtual HRESULT IsClientTransactionAvailable(const wchar_t* client, uint32_t process, uint32_t thread,
                                               BOOL* available, uint32_t* out) = 0;
  virtual HRESULT EndClientTransaction(const wchar_t* client, uint32_t process, uint32_t thread) = 0;
  virtual HRESULT GetClientTransactionCount(const wchar_t* client, uint32_t* count) = 0;
  virtual HRESULT AddClientTransactionLevel(const wchar_t* client, uint32_t* count) = 0;
  virtual HRESULT SetActiveGroup(const wchar_t* group) = 0;
  virtual HRESULT NotifyChangesAsync(IcfxChangeList* list) = 0;
};

class IcfxServerSynchronizedConfiguration2 : public IcfxServerSynchronizedConfiguration {
 public:
  virtual HRESULT EndClientTransaction2(const wchar_t* client, uint32_t process, uint32_t thread,
                                        BOOL nested) = 0;
  // Drops the record (and counter) of a client that holds no transaction, so
  // that a service's records do not outlive every user of the name: S_OK when
  // dropped, S_FALSE when unknown or in a transaction.
  virtual HRESULT ForgetClientTransaction(const wchar_t* client) = 0;
  // The asker (process, thread) leaves the client's line of waiters at once: a
  // facade or context released while it waited, or one that asks again from
  // another thread. S_OK when it was in line, S_FALSE otherwise.
  virtual HRESULT LeaveClientTransactionLine(const wchar_t* client, uint32_t process, uint32_t thread) = 0;
};

class IcfxTransactionLockCfg : public IUnknown {
 public:
  virtual HRESULT GetTransactionLock(cfxID holder) = 0;
  virtual HRESULT ReleaseTransactionLock(cfxID holder) = 0;
};

// The expert names are copied into the caller's buffer of 255 characters: at
// most 254 and a NUL; a longer name gives E_INVALIDARG, none gives S_FALSE.
class IcfxServerStatus : public IUnknown {
 public:
  virtual HRESULT GetExpertStatus(uint32_t* out) = 0;
  virtual HRESULT GetCurrentExpert(wchar_t* buffer) = 0;
  virtual HRESULT GetLastPastDueExpert(wchar_t* buffer) = 0;
};

// The in-process library's process-wide recursive database mutex.
class IcfxCriticalSection : public IUnknown {
 public:
  virtual HRESULT Lock() = 0;
  virtual HRESULT Unlock() = 0;
};
