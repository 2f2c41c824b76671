#pragma once
// CEnumErrorString: the problem lines of one component check, handed out as
// an IEnumString. It owns its copy of the lines. An enumerator belongs to one
// thread: its count and cursor are not guarded. Library-internal.
#include <cstdint>
#include <string>
#include <vector>

#include "source/Common/IEnumString.h"
#include "source/Common/cfxErrors.h"

class CEnumErrorString final : public IEnumString {
 public:
  explicit CEnumErrorString(std::vector<std::wstring> lines) : lines_(std::move(lines)) {}

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
  uint32_t Release() override;
  // Copies up to count lines (cfxAlloc): S_OK when count were handed out,
  // S_FALSE when the lines ran out first; E_OUTOFMEMORY when a copy cannot be
  // had (the lines handed out before it stay the caller's, counted in *fetched).
  HRESULT Next(uint32_t count, wchar_t** lines, uint32_t* fetched) override;
  HRESULT Reserved4() override { return E_NOTIMPL; }
  // S_FALSE (the cursor at the end) when fewer than count lines remain.
  HRESULT Skip(uint32_t count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumString**) override { return E_NOTIMPL; }

 private:
  ~CEnumErrorString() = default;

  int32_t references_ = 0;
  std::vector<std::wstring> lines_;
  size_t cursor_ = 0;
};
