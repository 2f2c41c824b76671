#pragma once
// The interfaces that only the in-process storage implements, and the published
// file-persistence interface it carries. Slot order is the declaration order.
#include <cstdint>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxForward.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTypes.h"

class IcfxEnumDictionaryDependency;
struct _cfxStorageDowngrade;

// One dictionary whose schema changed at open: the version the file recorded and
// the registered one. 24 bytes on every build.
struct _cfxStorageUpgrade {
  cfxID dictionaryID;
  uint32_t oldSchemaVersion;
  uint32_t newSchemaVersion;
};
static_assert(sizeof(_cfxStorageUpgrade) == 24);

inline constexpr IID IID_IcfxStorageInitialized = {0xe9e6be97, 0x8752, 0x4646, {0xa8, 0x3f, 0xe7, 0x5a, 0xbd, 0x4c, 0x87, 0x53}};
inline constexpr IID IID_IcfxAsyncChangeNotifier = {0x6136db5a, 0xf42a, 0x4b51, {0xab, 0x33, 0xab, 0x23, 0xd8, 0xfd, 0x80, 0xec}};
inline constexpr IID IID_IcfxStorageRelease = {0x519d8621, 0xc49a, 0x4b9d, {0xa0, 0xa5, 0xe5, 0xdd, 0x67, 0xba, 0x0c, 0xc8}};
inline constexpr IID IID_IcfxStorageImport2 = {0x251b89a1, 0x93cd, 0x41f2, {0xa6, 0xde, 0xb6, 0xea, 0x3b, 0xb0, 0xd3, 0x7f}};
inline constexpr IID IID_IcfxStorageUpgraded = {0xda650aa0, 0x7828, 0x494f, {0x90, 0xf2, 0x4d, 0xcc, 0xa2, 0x39, 0x02, 0xce}};
inline constexpr IID IID_IcfxStorageDowngraded = {0x66f053b4, 0x7cfa, 0x49d8, {0xbb, 0xf1, 0x08, 0x23, 0x4f, 0x7b, 0x18, 0x61}};
inline constexpr IID IID_IcfxHeldTransaction = {0x4b7ceb3d, 0x4818, 0x4d8e, {0xba, 0x90, 0xae, 0xfd, 0x88, 0x7f, 0x48, 0xc8}};
inline constexpr IID IID_IPersist = {0x0000010c, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistFile = {0x0000010b, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// The first open of the default configuration: the init marker exists from the
// end of the open until EndInitialization.
class IcfxStorageInitialized : public IUnknown {
 public:
  virtual HRESULT BeginInitialization(const cfxStartupOptions* options) = 0;
  virtual HRESULT EndInitialization(const cfxStartupOptions* options) = 0;
};

// Queues a committed list to the storage's observers; an empty list is not delivered.
class IcfxAsyncChangeNotifier : public IUnknown {
 public:
  virtual HRESULT NotifyChangesAsync(IcfxChangeList* list) = 0;
};

// One database transaction over several of the storage's own steps. From
// HoldTransaction to EndTransaction, the hand-over of the pending list, the
// application of a list, the purge and the commits of class objects leave the
// database transaction open (they move lists and mark records only).
// EndTransaction(1) commits the whole of it with one durable commit;
// EndTransaction(0) rolls it back to the last commit, as Revert does. A rollback
// meanwhile (a failed application, Revert) goes back to that commit too: the
// transaction is gone, and EndTransaction(1) then commits what was made since.
// A commit that fails is rolled back, in the file and in memory, before
// EndTransaction answers: the file then holds the state before the transaction.
class IcfxHeldTransaction : public IUnknown {
 public:
  virtual HRESULT HoldTransaction() = 0;
  virtual HRESULT EndTransaction(BOOL commit) = 0;
};

// Closes the storage's database while other references to the storage remain.
class IcfxStorageRelease : public IUnknown {
 public:
  virtual HRESULT ReleaseStorage() = 0;
};

class IcfxStorageImport2 : public IUnknown {
 public:
  virtual HRESULT ImportFromFile2(const wchar_t* file, IcfxEnumDictionaryDependency** dictionaries,
                                  IcfxEnumObject** objects) = 0;
};

// Buffer protocol of both: a null buffer or count gives E_POINTER; a capacity
// below the number of records gives that number and S_FALSE; otherwise the
// records and S_OK.
class IcfxStorageUpgraded : public IUnknown {
 public:
  virtual HRESULT GetUpgradeInfo(uint32_t capacity, _cfxStorageUpgrade* buffer, uint32_t* count) = 0;
  virtual HRESULT SetUpgradeInfo(uint32_t count, const _cfxStorageUpgrade* records) = 0;
};

class IcfxStorageDowngraded : public IUnknown {
 public:
  virtual HRESULT GetDowngradeInfo(uint32_t capacity, _cfxStorageDowngrade* buffer, uint32_t* count) = 0;
};

class IPersist : public IUnknown {
 public:
  virtual HRESULT GetClassID(GUID* out) = 0;
};

class IPersistFile : public IPersist {
 public:
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(const wchar_t* fileName, uint32_t mode) = 0;
  virtual HRESULT Save(const wchar_t* fileName, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(const wchar_t* fileName) = 0;
  virtual HRESULT GetCurFile(wchar_t** fileName) = 0;
};
