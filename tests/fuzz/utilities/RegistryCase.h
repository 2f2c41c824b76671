#pragma once
// One case of the registry loader and fragment merge: the input is a registry
// file and a fragment, split at the first "\n--\n" (no marker: all registry).
// A registrar is made over them twice (the second as a later process would);
// the case checks what must hold for any bytes: both are made, every
// component handed out has a name and bounded strings, the registry left
// behind reads back and its side file is its digest, and the fragment is
// never removed or changed.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

bool RunRegistryCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
