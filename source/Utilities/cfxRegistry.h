#pragma once
// The component registry file ("cfx.cfr") and the operations on its content.
// Library-internal.
//
//   [TESSEL]             ConfigFile = "<database path>"  SchemaVersion = <u32>
//                        CacheSize = <u32 bytes>
//   [TESSELComponents]   <component name> = "<component name>"
//   [<component name>]   Identifier, FileName, SchemaVersion (marks a data
//                        dictionary), FragmentRegistered, LastInstalledSchemaVersion,
//                        Prefix, PnP (marks a resource expert), BINDING_CLASSES,
//                        further string resources from fragments
//   [Registration]       <fragment path> = "<low> <high>" (fragment time merged)
//   [CFRContentsSection] <component name> = "<fragment path>"
//
// Strings are written quoted with escapes, numbers bare. The file is checked
// and saved as cfxValidatedIni.h says: every change is made under the
// registry's private lock ("cfx.cfr.lock"), on the file as it is then (read
// again only when it changed since it was last read), and saved at once with
// its digests, so two processes never lose each other's writes and no
// process holds the lock beyond one operation.
//
// Values are read into bounded buffers: 260 bytes for the loader and the
// configuration file, 1024 for fragment values and binding classes, 256 for
// numbers. A value that does not fit is refused, never cut: a cut library path
// would name another file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/Common/cfxComponent2.h"
#include "source/Utilities/cfxValidatedIni.h"
#include "support/HResult.h"
#include "zk/qal/String.h"

namespace cfx::utils {

inline constexpr char kTesselSection[] = "TESSEL";
inline constexpr char kComponentsSection[] = "TESSELComponents";
inline constexpr char kRegistrationSection[] = "Registration";
inline constexpr char kContentsSection[] = "CFRContentsSection";
inline constexpr char kIdentifierKey[] = "Identifier";
inline constexpr char kFileNameKey[] = "FileName";
inline constexpr char kSchemaVersionKey[] = "SchemaVersion";
inline constexpr char kFragmentRegisteredKey[] = "FragmentRegistered";
inline constexpr char kLastInstalledKey[] = "LastInstalledSchemaVersion";
inline constexpr char kPrefixKey[] = "Prefix";
inline constexpr char kPnpKey[] = "PnP";
inline constexpr char kBindingClassesKey[] = "BINDING_CLASSES";

inline constexpr uint32_t kLoaderValueSize = 260;
inline constexpr uint32_t kMergeValueSize = 1024;
inline constexpr uint32_t kNumberValueSize = 256;
inline constexpr uint32_t kDefaultCacheSize = 0x2000000;
inline constexpr uint32_t kFragmentRegisteredMark = 23;

// The registry path cfxGetRegistrar uses; it does not follow ZKPUBAPPDATADIR.
inline constexpr wchar_t kFixedRegistryPath[] = L"/var/local/torvane/cfx/Data/cfx.cfr";

// A warning of the registry reader: written in the trace-line format when the
// process's trace flags have 0x2 (the level-2 requests some warnings are come
// to the same), naming the calling file and line.
void RegistryTrace(const std::string& text, const char* file = __builtin_FILE(), int32_t line = __builtin_LINE());

using Lookup = CcfIniLookup;
class RegistryFile;
// Writes quoted (strings) or bare (numbers) unless the value is already there,
// and then marks the file changed; false when the document refuses.
bool WriteString(RegistryFile& file, const char* section, const char* key, const std::string& value);
bool WriteNumber(RegistryFile& file, const char* section, const char* key, uint32_t value);
// The section's key names in file order; keys longer than 1023 bytes are
// skipped (traced).
std::vector<std::string> KeyNames(CcfIniDocument& ini, const char* section);
// The narrow (locale) form of a wide text; null gives empty.
std::string Narrow(const wchar_t* text);
// The text after the last '/'.
std::string FileNamePart(const std::string& path);
bool EqualNoCase(const std::string& a, const std::string& b);
// ASCII letters in lower case: the key under which EqualNoCase texts meet.
std::string Lower(std::string text);

// The registry as one operation sees it, over its checked file.
class RegistryFile {
 public:
  explicit RegistryFile(ValidatedIni& file) : file_(file) {}
  CcfIniDocument& ini() { return file_.doc(); }
  void markChanged() { file_.doc().MarkChanged(); }
  // Saves a changed registry with its digests (the lock must be held), passing
  // the test points "cfxregistryPendingChecksumSet",
  // "cfxregistryInvalidChecksumSet" and "cfxregistryValidChecksumSet".
  HRESULT commit();

 private:
  ValidatedIni& file_;
};

// The data directory (appdata + "/cfx/Data/"), made when missing; empty when
// there is no application-data directory or it cannot be made.
std::string PrepareRegistryDataDirectory();

// TESSEL values. Setters write only what differs and mark the file changed.
HRESULT GetConfigFile(RegistryFile& file, std::string& path);
HRESULT SetConfigFile(RegistryFile& file, const std::string& path);
HRESULT GetNumber(RegistryFile& file, const char* key, uint32_t fallback, uint32_t& value);
HRESULT SetNumber(RegistryFile& file, const char* key, uint32_t value, bool onlyWhenDifferent);

// Component writers. `bindingClasses` is the expert's BINDING_CLASSES text, or
// empty for none. E_INVALIDARG for a name that cannot be a section name.
HRESULT WriteDictionary(RegistryFile& file, const cfxComponent2& record);
HRESULT WriteExpert(RegistryFile& file, const cfxComponent2& record, const std::string& bindingClasses);

// Clears every non-zero FragmentRegistered of a data dictionary; true when
// anything was written.
bool ResetFragmentFlags(RegistryFile& file);

// Reads one component section into `record` (its strings new cfxAlloc
// blocks). An expert's bare file name is completed with `install` + "Experts/"
// and written back. S_OK; E_FAIL when a value does not fit its buffer (the
// component is not loaded); E_OUTOFMEMORY.
HRESULT LoadSection(RegistryFile& file, const std::string& install, const std::string& section,
                    cfxComponent2& record);

}  // namespace cfx::utils
