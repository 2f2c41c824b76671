// A stand-in utility library with the text and GUID helpers.
#include <cstdint>
#include <cstdlib>
#include <cwchar>

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

extern "C" {

__attribute__((visibility("default"))) wchar_t* cfxU32ToString(uint32_t value) {
  auto* text = static_cast<wchar_t*>(std::malloc(16 * sizeof(wchar_t)));
  if (text != nullptr) std::swprintf(text, 16, L"%lu", static_cast<unsigned long>(value));
  return text;
}

// Only the first field travels through the text form here.
__attribute__((visibility("default"))) wchar_t* cfxGuidToString(Guid guid) {
  auto* text = static_cast<wchar_t*>(std::malloc(16 * sizeof(wchar_t)));
  if (text != nullptr) std::swprintf(text, 16, L"{%08X}", static_cast<unsigned>(guid.data1));
  return text;
}

__attribute__((visibility("default"))) Guid cfxGuidFromString(const wchar_t* text) {
  Guid guid{};
  if (text != nullptr) guid.data1 = static_cast<uint32_t>(std::wcstoul(text + 1, nullptr, 16));
  guid.data4[7] = 0x5A;
  return guid;
}

__attribute__((visibility("default"))) void cfxFree(void* block) { std::free(block); }
}
