#pragma once
// Character classification and case mapping bound to a fixed locale, so that
// parsing and comparing do not depend on the locale a host process sets. By
// default the process-wide classic "C" locale; or a locale named by the caller.
// One instance per character type: CharacterAttributes<char> and
// CharacterAttributes<wchar_t>.
#include <locale>

namespace zk::qal::osdep {

// The process-wide classic locale, made once (at load time) and only read.
const std::locale& ClassicLocale();

template <class C>
class CharacterAttributes {
 public:
  CharacterAttributes();
  // Throws exception::InvalidArgument2 carrying the standard library's message
  // when the locale cannot be made.
  explicit CharacterAttributes(const char* localeName);

  bool isAlpha(C c) const { return is(std::ctype_base::alpha, c); }
  bool isDigit(C c) const { return is(std::ctype_base::digit, c); }
  bool isXDigit(C c) const { return is(std::ctype_base::xdigit, c); }
  bool isUpper(C c) const { return is(std::ctype_base::upper, c); }
  bool isLower(C c) const { return is(std::ctype_base::lower, c); }
  bool isSpace(C c) const { return is(std::ctype_base::space, c); }
  bool isPunct(C c) const { return is(std::ctype_base::punct, c); }
  bool isPrint(C c) const { return is(std::ctype_base::print, c); }
  bool isGraph(C c) const {
    return is(std::ctype_base::alpha | std::ctype_base::digit | std::ctype_base::punct, c);
  }
  bool isAlnum(C c) const { return is(std::ctype_base::alpha | std::ctype_base::digit, c); }
  bool isCntrl(C c) const { return is(std::ctype_base::cntrl, c); }
  C toUpper(C c) const { return ctype_->toupper(c); }
  C toLower(C c) const { return ctype_->tolower(c); }

 private:
  bool is(std::ctype_base::mask mask, C c) const { return ctype_->is(mask, c); }

  std::locale locale_;
  const std::ctype<C>* ctype_;  // owned by locale_
};

extern template class CharacterAttributes<char>;
extern template class CharacterAttributes<wchar_t>;

}  // namespace zk::qal::osdep
