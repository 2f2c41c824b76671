#include "tests/fuzz/common/BindingClassesCase.h"

#include <string>

#include "source/Common/CcfxBindingClasses.h"

namespace cfxfuzz {

bool RunBindingClassesCase(const uint8_t* data, size_t size) {
  std::wstring text(data, data + size);
  size_t fields = 1;
  for (wchar_t c : text) fields += c == L':';
  const CcfxBindingClasses list(zk::qal::String(text.c_str(), static_cast<uint32_t>(text.size())));
  const zk::qal::Vector<GUID> components = list.GetComponentVector();
  size_t classes = 0;
  for (const GUID& component : components) classes += list.GetBindingClasses(component).size();
  // Each entry takes a component field and a count field besides its classes.
  return classes + 2 * components.size() <= fields;
}

}  // namespace cfxfuzz
