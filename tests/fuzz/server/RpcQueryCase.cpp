/*
 * Runs the bytes through cfxReadRpcQuery twice, as an object query and as a class query, with a
 * RecordingStorage that answers each request with a new RecordingQuery. The queries count the
 * terms added to them, and g_live counts the queries themselves. After each round the returned
 * query is released, and g_live must be back at 0.
 */
#include "tests/fuzz/server/RpcQueryCase.h"

#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "source/Common/IcfxQuery.h"
#include "source/Servers/Out/Server/cfxRpcQuery.h"
#include "tests/source/Common/UnimplementedStorage.h"

namespace cfxfuzz {
namespace {

// Raised by the RecordingQuery constructor and lowered by its destructor, so any value but 0 after
// a round means a reference was kept.
int g_live = 0;

class RecordingQuery final : public IcfxQuery2 {
 public:
  RecordingQuery() { ++g_live; }
  ~RecordingQuery() { --g_live; }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (std::memcmp(&iid, &IID_IcfxQuery2, sizeof(IID)) != 0 && std::memcmp(&iid, &IID_IcfxQuery, sizeof(IID)) != 0 &&
        std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) != 0)
      return E_NOINTERFACE;
    // The caller receives a reference of its own and has to release it.
    AddRef();
    *out = this;
    return S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    // The count is copied first because the object is gone after the delete.
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT AddI32Term(cfxAttributeID, int32_t) override { return Term(); }
  HRESULT AddU32Term(cfxAttributeID, uint32_t) override { return Term(); }
  HRESULT AddF64Term(cfxAttributeID, double) override { return Term(); }
  HRESULT AddStringTerm(cfxAttributeID, const wchar_t* value) override { return Text(value); }
  HRESULT AddGuidTerm(cfxAttributeID, GUID) override { return Term(); }
  HRESULT AddCaseInsensitiveStringTerm(cfxAttributeID, const wchar_t* value) override { return Text(value); }
  uint32_t terms = 0;

 private:
  HRESULT Term() {
    ++terms;
    return S_OK;
  }
  // Reads the whole text, so that a missing terminator shows.
  HRESULT Text(const wchar_t* value) {
    // A null text is refused and not counted as a term.
    if (value == nullptr) return E_POINTER;
    (void)std::wcslen(value);
    return Term();
  }
  // Starts at 1 for the reference that Make hands to its caller.
  uint32_t references_ = 1;
};

// Lives on the stack of RunRpcQueryCase, so its reference counts are constant and Release deletes
// nothing.
class RecordingStorage final : public cfxtest::UnimplementedStorage {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT CreateClassQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery** out) override { return Make(out); }
  HRESULT CreateObjectQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery** out) override { return Make(out); }

 private:
  static HRESULT Make(IcfxQuery** out) {
    *out = new RecordingQuery();
    return S_OK;
  }
};

}  // namespace

bool RunRpcQueryCase(const uint8_t* data, size_t size) {
  RecordingStorage storage;
  // The header (version, class, flag, operator, count) takes 32 bytes; a term
  // at least 5 more.
  const size_t mostTerms = size > 32 ? (size - 32) / 5 : 0;
  for (const bool objectQuery : {true, false}) {
    // A start value that is neither null nor a real object shows whether a failing read sets the
    // pointer to null itself.
    IcfxQuery* query = reinterpret_cast<IcfxQuery*>(1);
    const HRESULT result =
        cfxReadRpcQuery(&storage, objectQuery, static_cast<uint32_t>(size), size == 0 ? nullptr : data, &query);
    if (FAILED(result) && query != nullptr) return false;
    if (query != nullptr) {
      // The downcast holds because Make creates nothing but RecordingQuery objects. An input of 45
      // bytes allows (45 - 32) / 5 = 2 terms.
      if (static_cast<RecordingQuery*>(static_cast<IcfxQuery2*>(query))->terms > mostTerms) return false;
      query->Release();
    }
    // Checked after a failed read too, where a half-built query must already have been released.
    if (g_live != 0) return false;
  }
  return true;
}

}  // namespace cfxfuzz
