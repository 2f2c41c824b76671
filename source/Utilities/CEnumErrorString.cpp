/*
 * Hands out stored text lines one after another through a reference-counted enumerator whose
 * cursor is shared by Next, Skip and Reset. The count starts at 0, so the creator must take a
 * reference before any Release.
 */
#include "source/Utilities/CEnumErrorString.h"

#include <cstring>

#include "source/Common/cfxMemory.h"

HRESULT CEnumErrorString::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (std::memcmp(&iid, &IID_IUnknown, sizeof iid) != 0 && std::memcmp(&iid, &IID_IEnumString, sizeof iid) != 0)
    return E_NOINTERFACE;
  *out = static_cast<IEnumString*>(this);
  AddRef();
  return S_OK;
}

uint32_t CEnumErrorString::Release() {
  const int32_t left = --references_;
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CEnumErrorString::Next(uint32_t count, wchar_t** lines, uint32_t* fetched) {
  uint32_t handed = 0;
  HRESULT result = S_OK;
  if (count > 0 && lines == nullptr) return E_POINTER;
  while (handed < count && cursor_ < lines_.size()) {
    wchar_t* copy = cfxCopyString(lines_[cursor_].c_str());
    if (copy == nullptr) {
      result = E_OUTOFMEMORY;
      break;
    }
    lines[handed++] = copy;
    ++cursor_;
  }
  // Written on the out-of-memory path too, so the caller knows which copies to free. With 3 lines
  // and the cursor at 2, Next(2) stores 1 here and returns S_FALSE.
  if (fetched != nullptr) *fetched = handed;
  if (FAILED(result)) return result;
  return handed == count ? S_OK : S_FALSE;
}

HRESULT CEnumErrorString::Skip(uint32_t count) {
  // Cannot wrap below zero, because the cursor never passes the number of lines.
  const size_t left = lines_.size() - cursor_;
  if (count > left) {
    cursor_ = lines_.size();
    return S_FALSE;
  }
  cursor_ += count;
  return S_OK;
}

HRESULT CEnumErrorString::Reset() {
  cursor_ = 0;
  return S_OK;
}
