#pragma once
// One case of the binding-class text decoder: the input bytes, each taken as
// one character, parsed as a component's binding-class list. The case checks
// what must hold for any text: every component listed answers its classes, and
// no list holds more classes than the text has fields.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when an invariant does not hold.
bool RunBindingClassesCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
