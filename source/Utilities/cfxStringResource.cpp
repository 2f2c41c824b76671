#include "source/Utilities/cfxStringResource.h"

#include <algorithm>
#include <cstring>

#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxRegistry.h"
#include "support/IniDoc.h"

using zk::qal::String;

namespace cfx::utils {

namespace {

constexpr char kSignature[] =
    "HRESULT cfxGetStringResource(const char*, const wchar_t*, const wchar_t*, char**, i32)";
constexpr int32_t kReadFlags = 0x16;

class DocView : public RegistryView {
 public:
  explicit DocView(IniDoc* doc) : doc_(doc) {}
  bool hasSection(const std::string& section) override { return IniDoc_SectionExists(doc_, section.c_str()) == 1; }
  std::vector<std::string> keys(const std::string& section) override {
    std::vector<std::string> names;
    const int32_t count = IniDoc_GetNumberOfItems(doc_, section.c_str());
    for (int32_t n = 1; n <= count; ++n) {
      const char* key = nullptr;
      if (IniDoc_GetNthItemName(doc_, section.c_str(), n, &key) == 1) names.emplace_back(key);
    }
    return names;
  }
  std::optional<std::string> value(const std::string& section, const std::string& key, uint32_t limit) override {
    const char* text = nullptr;
    if (IniDoc_GetString(doc_, section.c_str(), key.c_str(), &text) != 1 || text == nullptr) return std::nullopt;
    if (limit > 0 && std::strlen(text) >= limit) return std::nullopt;
    return std::string(text);
  }

 private:
  IniDoc* doc_;
};

HRESULT Read(const char* separator, const wchar_t* filePath, const wchar_t* resourceName, char** value,
             int32_t bufferLength) {
  const std::string file = Narrow(filePath);
  std::string registry = Narrow(kFixedRegistryPath);
  if (file.find("/Last/") != std::string::npos) registry = file.substr(0, file.rfind('/') + 1) + "cfx.cfr";
  const std::unique_ptr<IniDoc, void (*)(IniDoc*)> doc(IniDoc_Create(0), IniDoc_Destroy);
  if (doc == nullptr) return E_OUTOFMEMORY;
  IniDoc_SetReadFlags(doc.get(), kReadFlags);
  IniDoc_SetMergeDuplicates(doc.get(), 1);
  const int32_t read = IniDoc_ReadFromFile(doc.get(), registry.c_str());
  if (read != 0) {
    RegistryTrace("Warning: Could not read cfx.cfr file, result = " + std::to_string(read));
    return E_FAIL;
  }
  DocView view(doc.get());
  std::string result;
  const HRESULT collected = CollectStringResource(view, separator, file, Narrow(resourceName),
                                                  static_cast<uint32_t>(bufferLength - 1), result);
  if (FAILED(collected)) return collected;
  char* buffer = static_cast<char*>(cfxAlloc(bufferLength));
  if (buffer == nullptr) return cfxOutOfMemory(kSignature);
  const size_t kept = std::min(result.size(), static_cast<size_t>(bufferLength - 1));
  std::memcpy(buffer, result.data(), kept);
  buffer[kept] = '\0';
  *value = buffer;
  return S_OK;
}

}  // namespace

HRESULT CollectStringResource(RegistryView& view, const char* separator, const std::string& fileName,
                              const std::string& resource, uint32_t cut, std::string& result) {
  if (!view.hasSection(kComponentsSection)) {
    RegistryTrace(std::string("Warning: There should always be ") + kComponentsSection);
    return E_FAIL;
  }
  const std::string wanted = FileNamePart(fileName);
  result.clear();
  for (const std::string& name : view.keys(kComponentsSection)) {
    if (!view.hasSection(name)) {
      RegistryTrace(std::string("Warning: ") + kComponentsSection + " section has component " + name +
                    " but no section for this component in cfx.cfr file");
      continue;
    }
    const std::optional<std::string> library = view.value(name, kFileNameKey, kLoaderValueSize);
    if (!library) continue;
    if (!EqualNoCase(FileNamePart(*library), wanted)) continue;
    std::optional<std::string> text = view.value(name, resource, 0);
    if (text) {
      if (cut > 0 && text->size() > cut) text->resize(cut);
      if (!result.empty() && separator != nullptr) result += separator;
      result += *text;
    }
    if (separator == nullptr) break;
  }
  return result.empty() ? E_FAIL : S_OK;
}

}  // namespace cfx::utils

HRESULT cfxGetStringResource(const char* separator, const wchar_t* filePath, const wchar_t* resourceName,
                             char** value, int32_t bufferLength) {
  if (filePath == nullptr || resourceName == nullptr || value == nullptr) return E_POINTER;
  if (bufferLength < 1) return E_INVALIDARG;
  return cfx::utils::Guarded(cfx::utils::kSignature, [&] {
    return cfx::utils::Read(separator, filePath, resourceName, value, bufferLength);
  });
}
