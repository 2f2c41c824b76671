/*
 * Ties classification and case mapping to a locale object stored in each instance. A constructor
 * fills the locale first and then keeps a pointer to its ctype facet, which stays valid because
 * the stored locale keeps the facet alive.
 */
#include "zk/qal/CharacterAttributes.h"

#include <exception>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {

const std::locale& ClassicLocale() {
  static const std::locale classic("C");
  return classic;
}

namespace {
// Made while the library loads, before any caller runs.
[[maybe_unused]] const std::locale& kClassicAtLoad = ClassicLocale();

constexpr int32_t kUnknownLocaleLine = 110;

std::locale Named(const char* name) {
  try {
    return std::locale(name);
  } catch (const std::exception& e) {
    // std::locale reports a null or unknown name with std::runtime_error; translating it here
    // keeps callers within one exception family.
    ZK_QAL_THROW_AT(exception::InvalidArgument2, kUnknownLocaleLine, ANSIString(e.what()));
  }
}
}  // namespace

template <class C>
CharacterAttributes<C>::CharacterAttributes()
    : locale_(ClassicLocale()), ctype_(&std::use_facet<std::ctype<C>>(locale_)) {}

template <class C>
CharacterAttributes<C>::CharacterAttributes(const char* localeName)
    : locale_(Named(localeName)), ctype_(&std::use_facet<std::ctype<C>>(locale_)) {}

template class CharacterAttributes<char>;
template class CharacterAttributes<wchar_t>;

}  // namespace zk::qal::osdep
