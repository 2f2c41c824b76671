#include "source/Utilities/CcfxComponent.h"

#include "source/Common/cfxMemory.h"

cfxComponent2 cfxEmptyComponent() {
  cfxComponent2 record{};
  record.size = 80;
  record.version = 0xFFFFFFFF;
  return record;
}

namespace {

// Duplicates one owned string in place; false when it cannot be had.
bool Duplicate(wchar_t*& text) {
  if (text == nullptr) return true;
  text = cfxCopyString(text);
  return text != nullptr;
}

}  // namespace

HRESULT cfxCopyComponent(const cfxComponent2& from, cfxComponent2& to) {
  cfxComponent2 copy = from;
  copy.reserved36 = 0;
  // Clear what this copy does not own before duplicating, so that a failure
  // frees only blocks made here.
  const bool dictionary = copy.type == kCfxDataDictionaryComponent;
  const bool resource = copy.type == kCfxResourceExpertComponent;
  wchar_t** owned[] = {&copy.name, &copy.fileName, dictionary ? &copy.secondFileName : nullptr,
                       dictionary ? &copy.prefix : nullptr, dictionary ? &copy.extraText : nullptr,
                       resource ? &copy.pnp : nullptr};
  bool ok = true;
  for (wchar_t** text : owned) {
    if (text == nullptr) continue;
    if (!ok) {
      *text = nullptr;
      continue;
    }
    if (!Duplicate(*text)) ok = false;
  }
  if (!ok) {
    cfxutilsFreeComponent2(&copy);
    return E_OUTOFMEMORY;
  }
  to = copy;
  return S_OK;
}

CcfxComponent::~CcfxComponent() { cfxutilsFreeComponent2(&record_); }
