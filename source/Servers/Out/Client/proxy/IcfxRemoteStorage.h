#pragma once
// What a client configuration holds of the process's one representative of a
// storage service: connection, users, reads, enumerations, files, observers,
// dictionaries and client transactions.
//
// Every buffer or array handed out is the caller's, freed with cfxFree.
// `identity` is the value RegisterUser gave the calling configuration.
#include <cstdint>

#include "source/Common/IcfxDictionary.h"
#include "source/Common/IcfxForward.h"
#include "source/Common/cfxQuery.h"
#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

struct cfxStartupOptions;
class IcfxRemoteEnum;
class IcfxRemoteStorageObserver;
class IcfxRemoteStorageMonitor;

inline constexpr IID IID_IcfxRemoteStorage = {
    0x3785f2b5, 0x06d2, 0x47f7, {0x95, 0x83, 0xc8, 0xfd, 0x8f, 0x0a, 0xf2, 0x28}};

class IcfxRemoteStorage : public IUnknown {
 public:
  // `completion` may be null.
  virtual HRESULT Connect(const cfxStartupOptions* options, IcfxHandleWrapper* completion) = 0;
  // TRUE while the storage has no connection to the service.
  virtual BOOL IsDisconnected() = 0;
  // *completion is set once the reconnection has been told to the observers.
  virtual HRESULT Reconnect(const cfxStartupOptions* options, IcfxHandleWrapper** completion) = 0;
  virtual HRESULT RegisterUser(const cfxID* user, const wchar_t* userName, const wchar_t* groupName,
                               uint32_t flags, uint32_t* identity, uint32_t* changeNumber) = 0;
  virtual HRESULT UnregisterUser(uint32_t identity) = 0;
  virtual HRESULT CreateClassEnum(uint32_t identity, const cfxQuery* query, IcfxRemoteEnum** out) = 0;
  virtual HRESULT CreateObjectIDEnum(uint32_t identity, const cfxQuery* query, IcfxRemoteEnum** out) = 0;
  virtual HRESULT CreateObjectEnum(uint32_t identity, const cfxQuery* query, IcfxRemoteEnum** out) = 0;
  // *buffer: the *count object IDs, 16 bytes each.
  virtual HRESULT EnumObjects(uint32_t identity, const cfxQuery* query, uint32_t* count, unsigned char** buffer,
                              uint32_t* size) = 0;
  virtual HRESULT GetClass(uint32_t identity, const cfxID* classID, unsigned char** buffer, uint32_t* size) = 0;
  virtual HRESULT GetObject(uint32_t identity, const cfxID* objectID, unsigned char** buffer, uint32_t* size) = 0;
  // objectIDs and classIDs each hold count IDs; the reply is the service's
  // multi-object reply as received.
  virtual HRESULT GetObjectsByClass(uint32_t identity, uint32_t count, const cfxID* objectIDs,
                                    const cfxID* classIDs, unsigned char** buffer, uint32_t* size) = 0;
  // orbID: the database's number of the object.
  virtual HRESULT GetReferences(uint32_t identity, uint32_t orbID, const cfxID* objectID, const cfxID* classID,
                                uint32_t aid, uint32_t* count, unsigned char** buffer, uint32_t* size) = 0;
  virtual HRESULT GetReference(uint32_t identity, uint32_t orbID, const cfxID* objectID, const cfxID* classID,
                               uint32_t aid, unsigned char** buffer, uint32_t* size) = 0;
  // Answers E_NOTIMPL; holds its place so that the later slots keep theirs.
  virtual HRESULT Unsupported() = 0;
  // fileName: fileNameLength wide characters, its terminator among them.
  virtual HRESULT ExportToFile(uint32_t identity, uint32_t count, const cfxID* ids, uint32_t fileNameLength,
                               const wchar_t* fileName) = 0;
  // sourceCookie: the observer that asked, left out when the changes are told.
  virtual HRESULT ImportFromFile(uint32_t identity, uint32_t sourceCookie, uint32_t fileNameLength,
                                 const wchar_t* fileName, unsigned char** changeBuffer, uint32_t* changeSize,
                                 uint32_t* changeNumber) = 0;
  // The monitor's Wait gives the observer's cookie.
  virtual HRESULT QueueAddObserver(uint32_t ignored, IcfxRemoteStorageObserver* observer,
                                   IcfxRemoteStorageMonitor** monitor) = 0;
  // Wait on the monitor before letting the observer go.
  virtual HRESULT QueueRemoveObserver(uint32_t ignored, uint32_t cookie, IcfxRemoteStorageMonitor** monitor) = 0;
  virtual HRESULT GetDictionaries(uint32_t identity, cfxDictionaryDependency** array, uint32_t* count) = 0;
  virtual HRESULT GetDictionaryClasses(uint32_t identity, const cfxID* dictionaryID, cfxID** array,
                                       uint32_t* count) = 0;
  // Answers S_OK and does nothing; holds its place.
  virtual HRESULT IgnoreUser(uint32_t userID) = 0;
  virtual HRESULT ClientBeginTransaction(const wchar_t* groupName, BOOL* canTransact,
                                         uint32_t* lastChangeNumber) = 0;
  virtual HRESULT ClientEndTransaction(const wchar_t* groupName) = 0;
  // Whether a commit of this process changed the object (the storage proxy
  // remembers them): a list from the service may then be older than what this
  // process holds of it.
  virtual bool ChangedHere(const cfxID&) { return false; }
  // How many change lists the pump has taken so far. Each is counted after
  // the reply cache dropped what it changed and before any observer hears it,
  // so a read that takes this count first and then reads (through the reply
  // cache or the service) gets a body holding every list counted by then.
  virtual uint64_t NewsHeard() { return 0; }
  // On the pump's thread, while it tells the observers of a list: that list's
  // count. 0 anywhere else (a list handed to an observer by another caller was
  // counted by nobody).
  virtual uint64_t NewsBeingTold() { return 0; }
  // A whole walk of a query's enumeration kept as that query's EnumObjects
  // answer, so that walking an unchanged store again asks the service nothing:
  // the mark is taken before the walk starts, and the IDs it brought (16 bytes
  // each, in its order) are kept only if nothing was invalidated since.
  virtual uint64_t EnumerationMark() { return 0; }
  virtual void KeepEnumeration(uint64_t /*mark*/, const cfxQuery* /*query*/, uint32_t /*count*/,
                               const unsigned char* /*ids*/) {}
  // The query's kept EnumObjects answer, never asking the service: S_OK with a
  // copy (the caller's, freed with cfxFree), S_FALSE when none is kept.
  virtual HRESULT KeptEnumeration(const cfxQuery* /*query*/, uint32_t* /*count*/, unsigned char** /*buffer*/,
                                  uint32_t* /*size*/) {
    return S_FALSE;
  }
};
