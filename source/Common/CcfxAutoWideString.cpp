/*
 * Builds, replaces and frees the one prefixed block a holder points to. Text from a String, a
 * narrow string or another holder passes through Copy, which allocates the new block; an
 * assignment then gives that block to Replace, which frees the old one and stores the new. Because
 * the copy is finished before Replace runs, an assignment that throws leaves the holder with its
 * earlier text.
 */
#include "source/Common/CcfxAutoWideString.h"

#include <cwchar>
#include <new>

#include "zk/qal/PrefixedString.h"

namespace {

// A prefixed copy of `count` characters; std::bad_alloc when it cannot be had.
wchar_t* Copy(const wchar_t* text, uint32_t count) {
  wchar_t* copy = zk::qal::AllocPrefixedString(text, count);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

wchar_t* CopyOf(const zk::qal::String& text) { return Copy(text.c_str(), text.size()); }

// Null stays null here instead of becoming an empty string. Other text goes through a temporary
// String, which lives until Copy has duplicated its characters.
wchar_t* CopyOf(const char* text) { return text == nullptr ? nullptr : CopyOf(zk::qal::String(text)); }

}  // namespace

CcfxAutoWideString::CcfxAutoWideString(const zk::qal::String& text) : text_(CopyOf(text)) {}

CcfxAutoWideString::CcfxAutoWideString(const char* text) : text_(CopyOf(text)) {}

CcfxAutoWideString::CcfxAutoWideString(wchar_t* text, bool attach) {
  if (attach || text == nullptr) {
    text_ = text;
    return;
  }
  const size_t length = std::wcslen(text);
  // The block's count has 32 bits, so the cast below would cut a longer length; such a text is
  // reported as a failed allocation.
  if (length > UINT32_MAX) throw std::bad_alloc();
  text_ = Copy(text, static_cast<uint32_t>(length));
}

CcfxAutoWideString::CcfxAutoWideString(const CcfxAutoWideString& other)
    : text_(other.text_ == nullptr ? nullptr : Copy(other.text_, other.Length())) {}

CcfxAutoWideString& CcfxAutoWideString::operator=(const CcfxAutoWideString& other) {
  // Assigning a holder to itself would still work, since the copy precedes the free, but would
  // cost a needless allocation.
  if (this != &other) Replace(other.text_ == nullptr ? nullptr : Copy(other.text_, other.Length()));
  return *this;
}

CcfxAutoWideString& CcfxAutoWideString::operator=(const zk::qal::String& text) {
  Replace(CopyOf(text));
  return *this;
}

CcfxAutoWideString& CcfxAutoWideString::operator=(const char* text) {
  Replace(CopyOf(text));
  return *this;
}

CcfxAutoWideString::~CcfxAutoWideString() { Free(); }

void CcfxAutoWideString::Free() noexcept { Replace(nullptr); }

// Clearing text_ keeps the destructor from freeing the block, which the caller now has to free.
wchar_t* CcfxAutoWideString::Detach() noexcept {
  wchar_t* text = text_;
  text_ = nullptr;
  return text;
}

uint32_t CcfxAutoWideString::Length() const noexcept { return zk::qal::PrefixedStringLength(text_); }

zk::qal::String CcfxAutoWideString::ToString() const {
  return text_ == nullptr ? zk::qal::String() : zk::qal::String(text_, Length());
}

zk::qal::ANSIString CcfxAutoWideString::ToANSIString() const { return zk::qal::ANSIString(ToString()); }

void CcfxAutoWideString::Replace(wchar_t* text) noexcept {
  zk::qal::FreePrefixedString(text_);
  text_ = text;
}

bool operator==(const CcfxAutoWideString& a, const CcfxAutoWideString& b) noexcept {
  // Keeps null away from wcscmp: with a null on either side the pointers are equal only when both
  // are null.
  if (a.text_ == nullptr || b.text_ == nullptr) return a.text_ == b.text_;
  return std::wcscmp(a.text_, b.text_) == 0;
}

bool operator<(const CcfxAutoWideString& a, const CcfxAutoWideString& b) noexcept {
  return a.text_ != nullptr && b.text_ != nullptr && std::wcscmp(a.text_, b.text_) < 0;
}
