#pragma once
// A machine where the store is installed names its installation in
// "/etc/torvane/cfx/cfx.dir", and every process of the store reads it: the
// installed settings, registry and dictionaries would then decide what a test
// sees. The shared main therefore runs each test program in a mount namespace
// of its own, where "/etc/torvane" is an empty directory; the processes it
// starts inherit it. The machine's own files are never written.
#include <string>

namespace cfxtest {

// Hides the machine's "/etc/torvane" from this process and its children. Empty
// when hidden or when the machine has none; otherwise why it could not be
// hidden (not root, or the system refused the namespace or the mount).
std::string HideMachineInstallation();

}  // namespace cfxtest
