#pragma once
// The system's strings: String (wide) and the narrow ANSIString, ASCIIString
// and UTF8String (see StringBase.h), and StringVector, the vector of Strings.
#include "zk/qal/StringBase.h"
#include "zk/qal/Vector.h"

namespace zk::qal {

using StringVector = Vector<String>;

}  // namespace zk::qal
