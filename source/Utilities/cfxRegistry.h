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
// Strings are written quoted with escapes, numbers bare. The registry is only
// ever used under its named lock, one operation at a time (RegistryFile): every
// operation re-reads the file, so two processes never lose each other's
// writes, and no process holds the lock beyond one operation. Each change is
// saved atomically and followed by a new digest side file (".cf5").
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
#include "support/HResult.h"
#include "zk/qal/String.h"

class CcfIniMgr;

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

void RegistryTrace(const std::string& text);

enum class Lookup { kFound, kMissing, kTooLong };

// The value (escapes decoded) when it fits `size` bytes with its terminator.
Lookup ReadValue(CcfIniMgr& ini, const char* section, const char* key, uint32_t size, std::string& value);
class RegistryFile;
// Writes quoted (strings) or bare (numbers) unless the value is already there,
// and then marks the file changed; false when the document refuses.
bool WriteString(RegistryFile& file, const char* section, const char* key, const std::string& value);
bool WriteNumber(RegistryFile& file, const char* section, const char* key, uint32_t value);
// The section's key names in file order; keys longer than 1023 bytes are
// skipped (traced).
std::vector<std::string> KeyNames(CcfIniMgr& ini, const char* section);
// The narrow (locale) form of a wide text; null gives empty.
std::string Narrow(const wchar_t* text);
// The text after the last '/'.
std::string FileNamePart(const std::string& path);
bool EqualNoCase(const std::string& a, const std::string& b);
// ASCII letters in lower case: the key under which EqualNoCase texts meet.
std::string Lower(std::string text);

// One operation on the registry: the named lock from open() to destruction.
class RegistryFile {
 public:
  explicit RegistryFile(const zk::qal::String& path);
  ~RegistryFile();
  RegistryFile(const RegistryFile&) = delete;
  RegistryFile& operator=(const RegistryFile&) = delete;

  // Reads the file, checked against its digest side file (a file that does
  // not match is quarantined and starts empty). S_OK: ini() may be used.
  // S_FALSE when the side file was damaged: the file was quarantined and this
  // operation does nothing more. E_FAIL or E_OUTOFMEMORY when the file cannot
  // be opened at all.
  HRESULT open();
  CcfIniMgr& ini() { return *ini_; }
  void markChanged() { changed_ = true; }
  bool changed() const { return changed_; }
  // Saves with a new digest when anything changed: S_OK or the failure.
  HRESULT commit();

 private:
  zk::qal::String path_;
  std::unique_ptr<CcfIniMgr> ini_;
  bool changed_ = false;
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
