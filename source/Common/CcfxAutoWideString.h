#pragma once
// CcfxAutoWideString owns one length-prefixed wide string of the base library
// (a block holding a 32-bit count, the characters and a terminator, handled as
// a pointer to the characters) and frees it when destroyed or reassigned. Null
// is a valid, empty value.
//
// Copying makes a new prefixed copy; a copy of a present text that cannot be
// allocated throws std::bad_alloc rather than turning into null.
#include <cstdint>

#include "zk/qal/String.h"

class CcfxAutoWideString {
 public:
  CcfxAutoWideString() noexcept = default;
  explicit CcfxAutoWideString(const zk::qal::String& text);
  // Converted through the process locale; null gives null.
  explicit CcfxAutoWideString(const char* text);
  // attach: take the pointer itself (a prefixed string); otherwise copy the
  // zero-terminated text. A null text gives null either way.
  CcfxAutoWideString(wchar_t* text, bool attach);
  CcfxAutoWideString(const CcfxAutoWideString& other);
  CcfxAutoWideString& operator=(const CcfxAutoWideString& other);
  CcfxAutoWideString& operator=(const zk::qal::String& text);
  CcfxAutoWideString& operator=(const char* text);
  ~CcfxAutoWideString();

  void Free() noexcept;
  // Hands out the pointer; the holder becomes null.
  wchar_t* Detach() noexcept;

  const wchar_t* Get() const noexcept { return text_; }
  uint32_t Length() const noexcept;  // 0 for null
  explicit operator bool() const noexcept { return text_ != nullptr; }

  zk::qal::String ToString() const;  // empty for null
  zk::qal::ANSIString ToANSIString() const;

  // Equal when both are null or both present with equal text.
  friend bool operator==(const CcfxAutoWideString& a, const CcfxAutoWideString& b) noexcept;
  friend bool operator!=(const CcfxAutoWideString& a, const CcfxAutoWideString& b) noexcept { return !(a == b); }
  // Both present and a sorts first; false when either is null.
  friend bool operator<(const CcfxAutoWideString& a, const CcfxAutoWideString& b) noexcept;

 private:
  void Replace(wchar_t* text) noexcept;

  wchar_t* text_ = nullptr;
};
