#pragma once
// Cases of the object-buffer readers that take bytes from clients: values,
// query records and meta-attributes. Each reads the input bytes as the service
// would and checks what must hold for any input:
// - no read goes past the buffer and nothing leaks (the sanitizers);
// - a failed read leaves a record that clearing frees exactly;
// - whatever reads successfully writes a form that reads back and writes the
//   same bytes again.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// Values read one after another until the bytes run out or a read fails.
bool RunValueStreamCase(const uint8_t* data, size_t size);
// One query record, then its text forms.
bool RunQueryStreamCase(const uint8_t* data, size_t size);
// Meta-attributes read one after another, as a class body carries them.
bool RunMetaAttributeCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
