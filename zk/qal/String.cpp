/*
 * Instantiates the four string types once, as the header's extern template declarations require.
 */
#include "zk/qal/String.h"

namespace zk::qal {

template class StringBase<wchar_t, char, LocaleEncoding>;
template class StringBase<char, wchar_t, LocaleEncoding>;
template class StringBase<char, wchar_t, AsciiEncoding>;
template class StringBase<char, wchar_t, Utf8Encoding>;

}  // namespace zk::qal
