/*
 * Stands in for the remote storage proxy, so that code written against IcfxRemoteStorage can run
 * with no service behind it. A test steers it through public fields: it sets the disconnected
 * flag, which IsDisconnected reads back, and compares the reference counter before and after the
 * code it exercises. Calls that would fetch or change data fail at once and leave their output
 * parameters untouched. A test that needs a real answer derives from the class and overrides just
 * that call.
 */
#pragma once
// A storage proxy in a test's hands: it only answers whether it is
// disconnected (the test sets it) and counts its references; everything else
// answers E_NOTIMPL unless a test's subclass answers it.
#include <cstdint>

#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"

namespace clienttest {

class FakeStorage : public IcfxRemoteStorage {
 public:
  // Read afresh on each IsDisconnected call, so a test can change it between two calls.
  BOOL disconnected = 0;
  // Starts at 1 for the creator's own reference, so balanced use by the tested code brings it back
  // to 1. It is a plain integer, so count from one thread at a time.
  int32_t references = 1;

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  // Reaching 0 destroys nothing: the test owns the object, may keep it on the stack, and can still
  // read the counter afterwards.
  uint32_t Release() override { return static_cast<uint32_t>(--references); }
  HRESULT Connect(const cfxStartupOptions*, IcfxHandleWrapper*) override { return E_NOTIMPL; }
  BOOL IsDisconnected() override { return disconnected; }
  // Fails without clearing the disconnected flag, so the fake stays disconnected until the test
  // resets it.
  HRESULT Reconnect(const cfxStartupOptions*, IcfxHandleWrapper**) override { return E_NOTIMPL; }
  HRESULT RegisterUser(const cfxID*, const wchar_t*, const wchar_t*, uint32_t, uint32_t*, uint32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT UnregisterUser(uint32_t) override { return E_NOTIMPL; }
  HRESULT CreateClassEnum(uint32_t, const cfxQuery*, IcfxRemoteEnum**) override { return E_NOTIMPL; }
  HRESULT CreateObjectIDEnum(uint32_t, const cfxQuery*, IcfxRemoteEnum**) override { return E_NOTIMPL; }
  HRESULT CreateObjectEnum(uint32_t, const cfxQuery*, IcfxRemoteEnum**) override { return E_NOTIMPL; }
  HRESULT EnumObjects(uint32_t, const cfxQuery*, uint32_t*, unsigned char**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetClass(uint32_t, const cfxID*, unsigned char**, uint32_t*) override { return E_NOTIMPL; }
  // Neither the buffer nor the size is written, so a caller must check the result before using
  // them.
  HRESULT GetObject(uint32_t, const cfxID*, unsigned char**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetObjectsByClass(uint32_t, uint32_t, const cfxID*, const cfxID*, unsigned char**, uint32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT GetReferences(uint32_t, uint32_t, const cfxID*, const cfxID*, uint32_t, uint32_t*, unsigned char**,
                        uint32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT GetReference(uint32_t, uint32_t, const cfxID*, const cfxID*, uint32_t, unsigned char**,
                       uint32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT Unsupported() override { return E_NOTIMPL; }
  HRESULT ExportToFile(uint32_t, uint32_t, const cfxID*, uint32_t, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT ImportFromFile(uint32_t, uint32_t, uint32_t, const wchar_t*, unsigned char**, uint32_t*,
                         uint32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT QueueAddObserver(uint32_t, IcfxRemoteStorageObserver*, IcfxRemoteStorageMonitor**) override {
    return E_NOTIMPL;
  }
  HRESULT QueueRemoveObserver(uint32_t, uint32_t, IcfxRemoteStorageMonitor**) override { return E_NOTIMPL; }
  HRESULT GetDictionaries(uint32_t, cfxDictionaryDependency**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetDictionaryClasses(uint32_t, const cfxID*, cfxID**, uint32_t*) override { return E_NOTIMPL; }
  // Virtual so that a test's subclass can be deleted through a FakeStorage pointer.
  virtual ~FakeStorage() = default;
  // Succeeds without recording the user number, so callers carry on as if the request had been
  // accepted.
  HRESULT IgnoreUser(uint32_t) override { return S_OK; }
  HRESULT ClientBeginTransaction(const wchar_t*, BOOL*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT ClientEndTransaction(const wchar_t*) override { return E_NOTIMPL; }
};

}  // namespace clienttest
