/*
 * Finds a key's value in the registry sections of components that share a library file name, and
 * returns it as a terminated copy in a buffer of the caller's size. The export checks its
 * arguments and runs Read inside Guarded. Read chooses and parses the registry, lets
 * CollectStringResource walk the components, then allocates and fills the block. *value is written
 * only after every step has succeeded.
 */
#include "source/Utilities/cfxStringResource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxBoundary.h"
#include "source/Utilities/cfxRegistry.h"
#include "support/CcfIniDocument.h"
#include "support/CfxStoreFiles.h"
#include "support/IniDoc.h"

using zk::qal::String;

namespace cfx::utils {

namespace {

constexpr char kSignature[] =
    "HRESULT cfxGetStringResource(const char*, const wchar_t*, const wchar_t*, char**, i32)";

HRESULT Read(const char* separator, const wchar_t* filePath, const wchar_t* resourceName, char** value,
             int32_t bufferLength) {
  const std::string file = Narrow(filePath);
  std::string registry = Narrow(kFixedRegistryPath);
  // The folder is cut at the last slash, not at "/Last/": "/a/Last/b/x.so" leads to
  // "/a/Last/b/cfx.cfr".
  if (file.find("/Last/") != std::string::npos) registry = file.substr(0, file.rfind('/') + 1) + "cfx.cfr";
  // Read once, without the registry's lock, duplicate sections merged.
  std::string bytes;
  CcfIniDocument doc(true);
  const int32_t error = cfxReadStoreFile(registry, bytes);
  const int32_t read = error == 0 ? doc.Parse(bytes) : (error == ENOENT ? kIniInvalid : kIniOpenForReadFailed);
  if (read != 0) {
    RegistryTrace("Warning: Could not read cfx.cfr file, result = " + std::to_string(read));
    return E_FAIL;
  }
  std::string result;
  // A bufferLength of 1 passes a cut of 0, which means uncut there; the copy below then keeps 0
  // bytes.
  const HRESULT collected = CollectStringResource(doc, separator, file, Narrow(resourceName),
                                                  static_cast<uint32_t>(bufferLength - 1), result);
  if (FAILED(collected)) return collected;
  char* buffer = static_cast<char*>(cfxAlloc(bufferLength));
  if (buffer == nullptr) return cfxOutOfMemory(kSignature);
  // The cut applies to each value, not to the joined text: with bufferLength 8, two 7-byte values
  // and a one-byte separator make 15 bytes, of which 7 are kept.
  const size_t kept = std::min(result.size(), static_cast<size_t>(bufferLength - 1));
  std::memcpy(buffer, result.data(), kept);
  buffer[kept] = '\0';
  *value = buffer;
  return S_OK;
}

}  // namespace

HRESULT CollectStringResource(CcfIniDocument& registry, const char* separator, const std::string& fileName,
                              const std::string& resource, uint32_t cut, std::string& result) {
  if (registry.SectionExists(kComponentsSection) != S_OK) {
    RegistryTrace(std::string("Warning: There should always be ") + kComponentsSection);
    return E_FAIL;
  }
  const std::string wanted = FileNamePart(fileName);
  result.clear();
  for (const std::string& name : KeyNames(registry, kComponentsSection)) {
    if (registry.SectionExists(name.c_str()) != S_OK) {
      RegistryTrace(std::string("Warning: ") + kComponentsSection + " section has component " + name +
                    " but no section for this component in cfx.cfr file");
      continue;
    }
    if (registry.ItemExists(name.c_str(), kFileNameKey) != S_OK) continue;
    std::string library;
    if (registry.Lookup(name.c_str(), kFileNameKey, kLoaderValueSize, library) != Lookup::kFound) {
      RegistryTrace("Warning: Could not read file name from section " + name + ", result = " +
                    std::to_string(E_NOT_SUFFICIENT_BUFFER));
      continue;
    }
    if (!EqualNoCase(FileNamePart(library), wanted)) continue;
    std::string text;
    if (registry.ItemExists(name.c_str(), resource.c_str()) == S_OK) {
      if (registry.GetValue(name.c_str(), resource.c_str(), text) == S_OK) {
        if (cut > 0 && text.size() > cut) text.resize(cut);
        // A separator is added only once the result holds text, so a leading empty value leaves
        // none, while "a" followed by an empty value gives "a" plus the separator.
        if (!result.empty() && separator != nullptr) result += separator;
        result += text;
      } else {
        RegistryTrace("Warning: Could not get string resource " + resource + " from section " + name +
                      ", result = " + std::to_string(E_FAIL));
      }
    }
    // Without a separator the walk ends at the first component with this file name, even if it
    // lacks the resource; later matches are not tried.
    if (separator == nullptr) break;
  }
  // A match whose value is empty ends as E_FAIL too, just like no match.
  return result.empty() ? E_FAIL : S_OK;
}

}  // namespace cfx::utils

HRESULT cfxGetStringResource(const char* separator, const wchar_t* filePath, const wchar_t* resourceName,
                             char** value, int32_t bufferLength) {
  if (filePath == nullptr || resourceName == nullptr || value == nullptr) return E_POINTER;
  // Keeps bufferLength - 1 from going negative before it is converted to unsigned types.
  if (bufferLength < 1) return E_INVALIDARG;
  return cfx::utils::Guarded(cfx::utils::kSignature, [&] {
    return cfx::utils::Read(separator, filePath, resourceName, value, bufferLength);
  });
}
