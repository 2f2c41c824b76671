/*
 * Brings the registry up to date with the fragment files (*.cfr) of an installation.
 * MergeFragments lists them, skips those whose recorded time still matches, reads each other one
 * completely, removes what it contributed before and writes its sections anew; afterwards the
 * components of vanished fragments go. The registry itself holds the state between runs: the
 * contents section maps a component to its fragment, and the registration section maps a fragment
 * to its file time. Within a run, a multimap indexes the contents by fragment and must follow each
 * change of ownership.
 */
#include "source/Utilities/cfxFragments.h"

#include <sys/stat.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "source/Utilities/cfxDataDirectory.h"
#include "source/Utilities/cfxRegistry.h"
#include "support/CcfIniDocument.h"
#include "support/IniDoc.h"
#include "zk/qal/osdep/FindFiles.h"

using zk::qal::String;

namespace cfx::utils {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;
constexpr int32_t kFragmentReadFlags = 0x16;

struct FragmentSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> items;
  // Set when the section has a schema version item; it decides the library's suffix and folder and
  // whether the registered mark is written.
  bool dictionary = false;
};

struct Fragment {
  std::string path;
  uint64_t time = 0;
};

// Reads the whole fragment with the plain reader: no lock, nothing created or
// moved. False (traced) when it cannot be read or a value does not fit.
bool ReadFragment(const std::string& path, std::vector<FragmentSection>& sections) {
  const std::unique_ptr<IniDoc, void (*)(IniDoc*)> doc(IniDoc_Create(0), IniDoc_Destroy);
  if (doc == nullptr) return false;
  IniDoc_SetReadFlags(doc.get(), kFragmentReadFlags);
  IniDoc_SetMergeDuplicates(doc.get(), 1);
  if (IniDoc_ReadFromFile(doc.get(), path.c_str()) != 0) {
    RegistryTrace("Warning: registry fragment " + path + " cannot be read; it is skipped");
    return false;
  }
  const int32_t count = IniDoc_GetNumberOfSections(doc.get());
  // Sections and items are numbered from 1, so the loops include the count itself.
  for (int32_t n = 1; n <= count; ++n) {
    const char* name = nullptr;
    if (IniDoc_GetNthSectionName(doc.get(), n, &name) != 1) continue;
    FragmentSection section;
    section.name = name;
    section.dictionary = IniDoc_ItemExists(doc.get(), name, kSchemaVersionKey) == 1;
    const int32_t items = IniDoc_GetNumberOfItems(doc.get(), name);
    for (int32_t i = 1; i <= items; ++i) {
      const char* key = nullptr;
      const char* value = nullptr;
      if (IniDoc_GetNthItemName(doc.get(), name, i, &key) != 1) continue;
      std::string keyText = key;
      if (IniDoc_GetString(doc.get(), name, keyText.c_str(), &value) != 1 || value == nullptr) continue;
      std::string valueText = value;
      // One value of kMergeValueSize bytes or more rejects the whole fragment, not just the item.
      // The caller ignores the sections gathered so far, and since it has removed nothing yet, the
      // earlier contributions stay.
      if (valueText.size() >= kMergeValueSize) {
        RegistryTrace("Warning: registry fragment " + path + " holds an over-long value; it is skipped");
        return false;
      }
      section.items.emplace_back(std::move(keyText), std::move(valueText));
    }
    sections.push_back(std::move(section));
  }
  return true;
}

void Collect(const std::string& folder, std::vector<Fragment>& fragments) {
  zk::qal::StringVector found;
  try {
    found = zk::qal::osdep::FindFiles(String((folder + "*.cfr").c_str()));
  } catch (...) {
    RegistryTrace("Warning: registry fragments in " + folder + " cannot be listed");
    return;
  }
  for (const String& each : found) {
    Fragment fragment;
    fragment.path = Narrow(each.c_str());
    struct stat info;
    // stat follows symbolic links, so a link to a regular file counts as a fragment and carries
    // the target's time; directories and dangling links are passed over.
    if (::stat(fragment.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    fragment.time = WindowsFileTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    fragments.push_back(std::move(fragment));
  }
}

// Writes the low 32 bits first, then the high: 0x100000002 becomes "2 1". MergeFragments compares
// this text for equality, so changing the format would make every fragment look modified.
std::string TimeText(uint64_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu32 " %" PRIu32, static_cast<uint32_t>(time),
                static_cast<uint32_t>(time >> 32));
  return text;
}

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The contents entries (component name, fragment path) in file order.
std::vector<std::pair<std::string, std::string>> ContentsEntries(CcfIniDocument& ini) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& name : KeyNames(ini, kContentsSection)) {
    std::string fragment;
    if (ini.Lookup(kContentsSection, name.c_str(), kMergeValueSize, fragment) == Lookup::kFound)
      entries.emplace_back(name, fragment);
  }
  return entries;
}

// The components each fragment contributed (fragment paths compared without
// regard to case), read once per merge and kept up to date by it.
using Contents = std::multimap<std::string, std::string>;

// Leaves the contents entry in place and does not mark the file changed; both are up to the
// caller.
void RemoveComponent(CcfIniDocument& ini, const std::string& name) {
  ini.RemoveSection(name.c_str());
  ini.RemoveItem(kComponentsSection, name.c_str());
}

// Removes the components the fragment contributed before, and its entries.
void RemoveContributions(RegistryFile& file, Contents& contents, const std::string& fragment) {
  CcfIniDocument& ini = file.ini();
  const auto [first, last] = contents.equal_range(Lower(fragment));
  for (auto each = first; each != last; ++each) {
    // A later fragment may have taken the component over.
    std::string owner;
    // Only components still owned by this fragment are removed. If A contributed X and B later
    // took it over, the contents name B, and merging A again must not delete X beforehand. A name
    // already removed is not found and is skipped as well.
    if (ini.Lookup(kContentsSection, each->second.c_str(), kMergeValueSize, owner) != Lookup::kFound ||
        !EqualNoCase(owner, fragment))
      continue;
    RemoveComponent(ini, each->second);
    ini.RemoveItem(kContentsSection, each->second.c_str());
    file.markChanged();
  }
  contents.erase(first, last);
}

// Whether a dictionary section that the registry already has lacks what it
// should hold (reported only).
void PreCheck(CcfIniDocument& ini, const FragmentSection& section) {
  if (!section.dictionary || ini.SectionExists(section.name.c_str()) != S_OK) return;
  const std::string result = ", result = " + std::to_string(E_FAIL);
  const std::pair<const char*, const char*> keys[] = {
      {kIdentifierKey, "id"}, {kFileNameKey, "file name"}, {kSchemaVersionKey, "schema version"}};
  for (const auto& [key, what] : keys) {
    if (ini.ItemExists(section.name.c_str(), key) != S_OK)
      RegistryTrace(std::string("Warning: Could not read ") + what + " from section " + section.name + result);
  }
  bool hasId = false;
  for (const auto& item : section.items) hasId = hasId || EqualNoCase(item.first, kIdentifierKey);
  if (!hasId) RegistryTrace("Warning: Could not read id from section " + section.name + " in product cfr" + result);
}

void Merge(RegistryFile& file, Contents& contents, const Fragment& fragment,
           const std::vector<FragmentSection>& sections, const std::string& install) {
  CcfIniDocument& ini = file.ini();
  for (const FragmentSection& section : sections) {
    PreCheck(ini, section);
    const char* name = section.name.c_str();
    const bool components = EqualNoCase(section.name, kComponentsSection);
    for (const auto& [key, raw] : section.items) {
      std::string value = raw;
      if (EqualNoCase(key, kIdentifierKey)) {
        // A braced GUID of 38 characters is stored as its 36 inner characters; text of another
        // shape is kept as it is.
        if (value.size() == 38 && value.front() == '{' && value.back() == '}') value = value.substr(1, 36);
      } else if (EqualNoCase(key, kFileNameKey)) {
        value = CompleteLibraryName(value, section.dictionary, install);
      }
      if (!WriteString(file, name, key.c_str(), value))
        RegistryTrace("Warning: " + key + " of section " + section.name + " cannot be stored");
      if (!components) continue;
      // The item's value, not its key, is recorded as the component name; removal later uses that
      // text as section name and as key. Writing the entry also moves a component from an earlier
      // fragment to this one.
      if (WriteString(file, kContentsSection, value.c_str(), fragment.path))
        contents.emplace(Lower(fragment.path), value);
      else
        RegistryTrace("Warning: component " + value + " of " + fragment.path + " cannot be recorded");
    }
    if (section.dictionary) WriteNumber(file, name, kFragmentRegisteredKey, kFragmentRegisteredMark);
  }
  // Written after the sections, under the fragment's full path, so that the next run finds the
  // matching time and skips the file.
  if (!WriteString(file, kRegistrationSection, fragment.path.c_str(), TimeText(fragment.time)))
    RegistryTrace("Warning: the registration of " + fragment.path + " cannot be stored");
}

// Removes the components of fragments that are gone.
void RemoveStale(RegistryFile& file) {
  CcfIniDocument& ini = file.ini();
  std::vector<std::string> gone;
  for (const auto& [name, fragment] : ContentsEntries(ini)) {
    // The entries are copies, so removing sections during the loop does not disturb it.
    if (IsRegularFile(fragment)) continue;
    RemoveComponent(ini, name);
    // A path with any backslash is cut at its last backslash, otherwise at its last slash:
    // "/x/a.cfr" gives "a.cfr". The registration is removed under this bare name as well as under
    // the full path.
    const size_t cut = fragment.find_last_of(fragment.find('\\') != std::string::npos ? '\\' : '/');
    const std::string bare = cut == std::string::npos ? fragment : fragment.substr(cut + 1);
    ini.RemoveItem(kRegistrationSection, bare.c_str());
    ini.RemoveItem(kRegistrationSection, fragment.c_str());
    gone.push_back(name);
  }
  for (const std::string& name : gone) ini.RemoveItem(kContentsSection, name.c_str());
  if (!gone.empty()) file.markChanged();
}

}  // namespace

// Counts 100-nanosecond intervals since 1601, rounding halves to the even count: 150 ns gives 2,
// and so does 250 ns, while 251 ns gives 3. Rounding up at the end of a second carries into the
// next through the addition.
uint64_t WindowsFileTime(int64_t seconds, int64_t nanoseconds) {
  uint64_t intervals = static_cast<uint64_t>(nanoseconds / 100);
  const int64_t rest = nanoseconds % 100;
  if (rest > 50 || (rest == 50 && (intervals & 1) != 0)) ++intervals;
  return static_cast<uint64_t>(seconds + kEpochDifference) * 10000000u + intervals;
}

// With install "/i/", the dictionary "foo" becomes "/i/DataDictionaries/libfoo.so" and the expert
// "foo.cfe" becomes "/i/Experts/foo.cfe". A name with a dot keeps its form, and one with a
// separator gets no folder: the expert "sub/foo" becomes "sub/libfoo.cfe". `install` must end with
// '/'.
std::string CompleteLibraryName(const std::string& value, bool dictionary, const std::string& install) {
  const size_t slash = value.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string completed = value;
  const std::string part = value.substr(start);
  if (part.find('.') == std::string::npos)
    completed = value.substr(0, start) + "lib" + part + (dictionary ? ".so" : ".cfe");
  if (!install.empty() && value.find_first_of("/\\") == std::string::npos)
    completed = install + (dictionary ? "DataDictionaries/" : "Experts/") + completed;
  return completed;
}

void MergeFragments(RegistryFile& file, const std::string& install) {
  // Without an installation directory nothing is touched, not even stale components.
  if (install.empty()) return;
  std::vector<Fragment> fragments;
  // Dictionaries are merged before experts; when two fragments name the same component, the one
  // merged later becomes its owner.
  Collect(install + "DataDictionaries/", fragments);
  Collect(install + "Experts/", fragments);
  CcfIniDocument& ini = file.ini();
  Contents contents;
  for (const auto& [name, fragment] : ContentsEntries(ini)) contents.emplace(Lower(fragment), name);
  for (const Fragment& fragment : fragments) {
    // The path serves as a key in the registration section, so it must read back unchanged.
    if (!IsUsableIniName(String(fragment.path.c_str()).c_str())) {
      RegistryTrace("Warning: registry fragment " + fragment.path + " has a name the registry cannot hold");
      continue;
    }
    std::string recorded;
    if (ini.Lookup(kRegistrationSection, fragment.path.c_str(), kMergeValueSize, recorded) == Lookup::kFound &&
        recorded == TimeText(fragment.time))
      continue;
    std::vector<FragmentSection> sections;
    if (!ReadFragment(fragment.path, sections)) continue;
    // Must precede Merge, or components that the new fragment no longer lists would remain
    // registered.
    RemoveContributions(file, contents, fragment.path);
    Merge(file, contents, fragment, sections, install);
  }
  RemoveStale(file);
}

}  // namespace cfx::utils
