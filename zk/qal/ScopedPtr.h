#pragma once
// zk::qal::ScopedPtr: the sole owner of one heap object, destroyed and freed
// with the holder (for example a process-local Event owned by a component).
#include <memory>

namespace zk::qal {

template <class T>
using ScopedPtr = std::unique_ptr<T>;

}  // namespace zk::qal
