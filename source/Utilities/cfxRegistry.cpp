/*
 * Translates between component records and the sections of the registry document, and reads and
 * writes the settings in its main section. WriteDictionary and WriteExpert list a component and
 * fill its section; LoadSection reads such a section back into a record. The keys present in a
 * section decide its type: a schema version makes a dictionary, otherwise a Pnp key makes a
 * resource expert, and with neither it is an object expert. The functions here change only the
 * document, LoadSection included, so callers must run commit() afterwards.
 */
#include "source/Utilities/cfxRegistry.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Utilities/CcfxComponent.h"
#include "source/Utilities/cfxDataDirectory.h"
#include "source/Utilities/cfxValidatedIni.h"
#include "support/CcfIniDocument.h"
#include "support/CfxStoreFiles.h"
#include "support/IniText.h"
#include "source/Utilities/cfxTraceFlags.h"

using zk::qal::ANSIString;
using zk::qal::String;

namespace cfx::utils {

namespace {

constexpr uint32_t kKeyNameSize = 1024;
// The trace-flag bit under which the registry reader warns; as a request, the
// level (2) that those flags let through.
constexpr uint32_t kWarningFlag = 0x2;
constexpr char kDefaultConfigName[] = "config3.cfx";
constexpr char kDefaultConfigPath[] = "/var/local/torvane/cfx/Data/config3.cfx";

// Text that does not parse as an unsigned 32-bit number gives the fallback, just as a missing
// value does in ReadNumber.
uint32_t ParseNumber(const std::string& text, uint32_t fallback) {
  uint32_t value = 0;
  return ini::ParseUInt32(text, &value) == ini::ParseResult::kOk ? value : fallback;
}

// The number of a key: the fallback when missing or not a number; false when
// the value is over-long.
bool ReadNumber(CcfIniDocument& ini, const char* section, const char* key, uint32_t fallback, uint32_t& value) {
  std::string text;
  switch (ini.Lookup(section, key, kNumberValueSize, text)) {
    case Lookup::kFound: value = ParseNumber(text, fallback); return true;
    case Lookup::kMissing: value = fallback; return true;
    case Lookup::kTooLong: break;
  }
  // Reached only for an over-long value. value is not written then, so callers must look at the
  // result first.
  RegistryTrace(std::string("Warning: value of ") + key + " in section " + section + " is too long");
  return false;
}

// A new cfxAlloc wide copy of a narrow text.
bool Widen(const std::string& text, wchar_t*& out) {
  // The caller owns the copy; a null copy is reported as false, which LoadSection turns into
  // E_OUTOFMEMORY.
  out = cfxCopyString(String(text.c_str()).c_str());
  return out != nullptr;
}

}  // namespace

void RegistryTrace(const std::string& text, const char* file, int32_t line) {
  if ((cfxGetTraceFlags() & kWarningFlag) == 0) return;
  // Only the last path part is traced: "source/Utilities/cfxRegistry.cpp" becomes
  // "cfxRegistry.cpp".
  const char* slash = std::strrchr(file, '/');
  Trace(slash != nullptr ? slash + 1 : file, kWarningFlag, line, text.c_str());
}

namespace {

// An equal stored value counts as written and is left alone. The comparison is exact, so a change
// of case alone is stored. quote goes on to PutString: 1 for strings, 0 for numbers.
bool Write(RegistryFile& file, const char* section, const char* key, const std::string& value, uint32_t quote) {
  std::string stored;
  if (file.ini().GetValue(section, key, stored) == S_OK && stored == value) return true;
  return file.ini().PutString(section, key, value.c_str(), quote) == S_OK;
}

}  // namespace

bool WriteString(RegistryFile& file, const char* section, const char* key, const std::string& value) {
  return Write(file, section, key, value, 1);
}

bool WriteNumber(RegistryFile& file, const char* section, const char* key, uint32_t value) {
  // The largest 32-bit number has 10 digits, so 16 bytes are enough.
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  return Write(file, section, key, text, 0);
}

// Returns copies in document order, so a caller can add or remove keys while walking the list
// without upsetting the numbering, which starts at 1. A key too long for the buffer is left out
// with a warning.
std::vector<std::string> KeyNames(CcfIniDocument& ini, const char* section) {
  std::vector<std::string> names;
  const uint32_t count = ini.GetItemCount(section);
  std::vector<char> buffer(kKeyNameSize);
  for (uint32_t n = 1; n <= count; ++n) {
    const HRESULT result = ini.GetItemName(section, n, buffer.data(), kKeyNameSize);
    if (result == S_OK) names.emplace_back(buffer.data());
    else if (result == E_NOT_SUFFICIENT_BUFFER) RegistryTrace(std::string("Warning: over-long key in section ") + section);
  }
  return names;
}

// A null text becomes an empty string, so the writers below store an empty value for a null
// fileName, prefix or pnp.
std::string Narrow(const wchar_t* text) { return text == nullptr ? std::string() : ANSIString(String(text)).c_str(); }

// Only '/' separates here: "/a/Experts/libx.cfe" gives "libx.cfe", while a name with '\' is kept
// whole.
std::string FileNamePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for the negative values that bytes above 127 have where
  // char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

HRESULT RegistryFile::commit() {
  return file_.save({"cfxregistryPendingChecksumSet", "cfxregistryInvalidChecksumSet", "cfxregistryValidChecksumSet"});
}

// An empty result means failure. Callers append a file name directly, so the directory has to end
// with its separator.
std::string PrepareRegistryDataDirectory() {
  String directory;
  if (FAILED(PrepareDataDirectory(directory))) return std::string();
  return ANSIString(directory).c_str();
}

HRESULT GetConfigFile(RegistryFile& file, std::string& path) {
  std::string value;
  switch (file.ini().Lookup(kTesselSection, "ConfigFile", kLoaderValueSize, value)) {
    case Lookup::kTooLong: return E_FAIL;
    case Lookup::kMissing: path = kDefaultConfigPath; return S_OK;
    case Lookup::kFound: break;
  }
  // An empty value means the same as a missing one: the fixed default path.
  if (value.empty()) {
    path = kDefaultConfigPath;
    return S_OK;
  }
  // Only the bare default name, in whatever case, is resolved against the data directory; another
  // value is returned exactly as stored.
  if (!EqualNoCase(value, kDefaultConfigName)) {
    path = value;
    return S_OK;
  }
  const std::string directory = PrepareRegistryDataDirectory();
  // The path is set to the bare name even though the call fails, so a caller must go by the result
  // and not by whether path is filled.
  if (directory.empty()) {
    path = kDefaultConfigName;
    return E_FAIL;
  }
  path = directory + kDefaultConfigName;
  return S_OK;
}

HRESULT SetConfigFile(RegistryFile& file, const std::string& path) {
  std::string value = path;
  // Expanded as in GetConfigFile before the comparison below, so setting the default name twice
  // finds the full path already stored. Without a data directory the bare name is stored, and
  // GetConfigFile resolves it when it is read.
  if (EqualNoCase(path, kDefaultConfigName)) {
    const std::string directory = PrepareRegistryDataDirectory();
    if (!directory.empty()) value = directory + kDefaultConfigName;
  }
  std::string stored;
  const Lookup found = file.ini().Lookup(kTesselSection, "ConfigFile", kLoaderValueSize, stored);
  // A path that differs only in case counts as the same and keeps its stored spelling. An
  // over-long stored value is not kFound, so it is replaced.
  if (found == Lookup::kFound && EqualNoCase(stored, value)) return S_OK;
  return WriteString(file, kTesselSection, "ConfigFile", value) ? S_OK : E_FAIL;
}

HRESULT GetNumber(RegistryFile& file, const char* key, uint32_t fallback, uint32_t& value) {
  return ReadNumber(file.ini(), kTesselSection, key, fallback, value) ? S_OK : E_FAIL;
}

// With onlyWhenDifferent the numbers are compared, not their texts, so a stored value that parses
// to the same number keeps its spelling. A missing, malformed or over-long one is written anew.
HRESULT SetNumber(RegistryFile& file, const char* key, uint32_t value, bool onlyWhenDifferent) {
  if (onlyWhenDifferent) {
    std::string stored;
    if (file.ini().Lookup(kTesselSection, key, kNumberValueSize, stored) == Lookup::kFound) {
      uint32_t number = 0;
      if (ini::ParseUInt32(stored, &number) == ini::ParseResult::kOk && number == value) return S_OK;
    }
  }
  return WriteNumber(file, kTesselSection, key, value) ? S_OK : E_FAIL;
}

namespace {

// The component's section name, or nothing when it cannot be one.
bool SectionName(const cfxComponent2& record, std::string& name) {
  // The name becomes both a section name and a key in the components section, so it must be usable
  // in the ini file.
  if (record.name == nullptr || !IsUsableIniName(record.name)) return false;
  name = Narrow(record.name);
  return true;
}

// The braced form has 38 characters; dropping the first and last leaves the 36 of the bare GUID. A
// text of another length is returned unchanged.
std::string BareGuid(const GUID& id) {
  std::string text = ANSIString(cfxGuidToBracedString(id)).c_str();
  return text.size() == 38 ? text.substr(1, 36) : text;
}

}  // namespace

HRESULT WriteDictionary(RegistryFile& file, const cfxComponent2& record) {
  std::string name;
  if (!SectionName(record, name)) return E_INVALIDARG;
  const char* section = name.c_str();
  // The chain stops at the first failure, and the keys written before it stay in the document, so
  // a caller should not commit after E_FAIL. The schema version is written even when it is 0,
  // because its presence is what makes LoadSection see a dictionary.
  const bool written = WriteString(file, kComponentsSection, section, name) &&
                       WriteString(file, section, kIdentifierKey, BareGuid(record.id)) &&
                       WriteString(file, section, kFileNameKey, Narrow(record.fileName)) &&
                       WriteNumber(file, section, kSchemaVersionKey, record.schemaVersion) &&
                       WriteNumber(file, section, kFragmentRegisteredKey, record.fragmentRegistered) &&
                       WriteNumber(file, section, kLastInstalledKey, record.lastInstalledSchemaVersion) &&
                       WriteString(file, section, kPrefixKey, Narrow(record.prefix));
  return written ? S_OK : E_FAIL;
}

// Unlike a dictionary, an expert keeps the braces of its GUID and only the last part of its file
// name. "/a/Experts/libx.cfe" is stored as "libx.cfe", which LoadSection completes again from the
// installation directory.
HRESULT WriteExpert(RegistryFile& file, const cfxComponent2& record, const std::string& bindingClasses) {
  std::string name;
  if (!SectionName(record, name)) return E_INVALIDARG;
  const char* section = name.c_str();
  bool written = WriteString(file, kComponentsSection, section, name) &&
                 WriteString(file, section, kIdentifierKey, ANSIString(cfxGuidToBracedString(record.id)).c_str()) &&
                 WriteString(file, section, kFileNameKey, FileNamePart(Narrow(record.fileName)));
  // An empty bindingClasses leaves an entry that is already there as it is.
  if (written && !bindingClasses.empty()) written = WriteString(file, section, kBindingClassesKey, bindingClasses);
  // Written even when pnp is empty, since the key's presence marks a resource expert when the
  // section is loaded.
  if (written && record.type == kCfxResourceExpertComponent)
    written = WriteString(file, section, kPnpKey, Narrow(record.pnp));
  return written ? S_OK : E_FAIL;
}

// Sets nonzero fragment marks of dictionaries to 0 and tells whether one was changed, so the
// caller knows if there is something to commit. Only a key that already exists is rewritten, so
// the section numbering holds during the loop.
bool ResetFragmentFlags(RegistryFile& file) {
  CcfIniDocument& ini = file.ini();
  bool wrote = false;
  const uint32_t count = ini.GetSectionCount();
  std::vector<char> buffer(kKeyNameSize);
  for (uint32_t n = 1; n <= count; ++n) {
    if (ini.GetSectionName(n, buffer.data(), kKeyNameSize) != S_OK) continue;
    const std::string section = buffer.data();
    if (ini.ItemExists(section.c_str(), kSchemaVersionKey) != S_OK) continue;
    uint32_t mark = 0;
    // A mark of 23 goes on to be cleared. A missing, malformed or zero one needs no write, and an
    // over-long one is passed over.
    if (!ReadNumber(ini, section.c_str(), kFragmentRegisteredKey, 0, mark) || mark == 0) continue;
    if (WriteNumber(file, section.c_str(), kFragmentRegisteredKey, 0)) wrote = true;
  }
  return wrote;
}

// On S_OK the strings in record belong to the caller, who frees them with cfxutilsFreeComponent2;
// on failure record is not touched. install must be empty or end with '/', as folder names are
// appended directly. Loading an expert may also change the registry, by storing its completed file
// name.
HRESULT LoadSection(RegistryFile& file, const std::string& install, const std::string& section,
                    cfxComponent2& record) {
  CcfIniDocument& ini = file.ini();
  const char* name = section.c_str();
  bool tooLong = false;
  // A present value, or nothing; an over-long one spoils the component.
  auto read = [&](const char* key, std::string& value) {
    const Lookup found = ini.Lookup(name, key, kLoaderValueSize, value);
    if (found == Lookup::kTooLong) tooLong = true;
    return found == Lookup::kFound;
  };
  // The schema version is looked for first, so a section holding both marker keys is a dictionary.
  const bool dictionary = ini.ItemExists(name, kSchemaVersionKey) == S_OK;
  const bool resource = !dictionary && ini.ItemExists(name, kPnpKey) == S_OK;

  std::string id, fileName, prefix, pnp, schema, fragment, lastInstalled;
  const bool hasId = read(kIdentifierKey, id);
  bool hasFile = read(kFileNameKey, fileName);
  const bool hasPrefix = dictionary && read(kPrefixKey, prefix);
  const bool hasPnp = resource && read(kPnpKey, pnp);
  if (dictionary) {
    // The results are not needed here: an over-long value has set tooLong, and text that is no
    // number gets its fallback below.
    read(kSchemaVersionKey, schema);
    read(kFragmentRegisteredKey, fragment);
    read(kLastInstalledKey, lastInstalled);
  }
  // One check after all the reads covers every value, and it comes before the first copy is made,
  // so there is nothing to free.
  if (tooLong) {
    RegistryTrace("Warning: a value of component " + section + " is too long; the component is not loaded");
    return E_FAIL;
  }

  cfxComponent2 loaded = cfxEmptyComponent();
  loaded.type = dictionary ? kCfxDataDictionaryComponent
                           : (resource ? kCfxResourceExpertComponent : kCfxObjectExpertComponent);
  loaded.version = dictionary ? 2 : 3;
  if (hasId && !id.empty()) loaded.id = cfxGuidFromString(String(id.c_str()).c_str());
  if (dictionary) {
    loaded.schemaVersion = ParseNumber(schema, 0);
    loaded.fragmentRegistered = ParseNumber(fragment, 0);
    // The fallback differs from the other two so that an absent last installed version can be told
    // from a stored 0.
    loaded.lastInstalledSchemaVersion = ParseNumber(lastInstalled, 0xFFFFFFFF);
  } else {
    // A resource expert with an empty file name is loaded as having none, so nothing is completed
    // or stored for it.
    if (resource && fileName.empty()) hasFile = false;
    // Only a bare name is completed; a '/' or '\' marks it as a path already. With install "/a/",
    // "libx.cfe" becomes "/a/Experts/libx.cfe". Without an installation directory the bare name
    // stays and the component still loads.
    if (hasFile && fileName.find_first_of("/\\") == std::string::npos) {
      if (install.empty()) {
        RegistryTrace("Warning: no installation directory to complete the file name of " + section);
      } else {
        const std::string experts = install + "Experts/";
        // A folder that cannot be had: the file check reports the library.
        cfxMakeStoreDirectory(String(experts.c_str()));
        fileName = experts + fileName;
        // A path that reaches the size limit would be refused as too long by the next load, so it
        // is not stored. Once stored, the completed path contains a '/' and later loads skip this
        // step.
        if (fileName.size() >= kLoaderValueSize || !WriteString(file, name, kFileNameKey, fileName)) {
          RegistryTrace("Warning: the completed file name of " + section + " cannot be stored");
          return E_FAIL;
        }
      }
    }
  }
  bool made = Widen(section, loaded.name) && (!hasFile || Widen(fileName, loaded.fileName));
  if (made && hasPrefix) made = Widen(prefix, loaded.prefix);
  if (made && hasPnp) made = Widen(pnp, loaded.pnp);
  if (!made) {
    // Frees whatever was copied before the failing step.
    cfxutilsFreeComponent2(&loaded);
    return E_OUTOFMEMORY;
  }
  // The pointers move to the caller's record with this plain copy, so loaded must not be freed
  // afterwards.
  record = loaded;
  return S_OK;
}

}  // namespace cfx::utils
