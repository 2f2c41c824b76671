/*
 * Verifies that registered dictionaries, experts and UI providers have usable files, and collects
 * a line of text for each problem. The exported function hands the process's registrar to
 * CheckComponents, which fetches one record or enumerates four types in turn. Each record passes
 * through CheckRecord to the file check and, for experts and UI providers, on to the entry-point
 * check. A failed check does not end the walk: the shared list gathers the lines of later records
 * too, while the HRESULT keeps the first failure.
 */
#include "source/Utilities/cfxCheckComponent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Utilities/CEnumErrorString.h"
#include "source/Utilities/cfxRegistrar.h"
#include "source/Utilities/cfxRegistry.h"
#include "zk/qal/osdep/Path.h"
#include "zk/qal/osdep/SharedLibrary.h"

using zk::qal::String;

namespace cfx::utils {

namespace {

constexpr char kSignature[] = "BOOL cfxCheckComponent(cfxID, IEnumString**)";

struct Kind {
  const char* noun;
  const char* entry;  // null: no entry point
};

// Answers false for a type outside the four cases and leaves `kind` unset, so it may be read only
// after true.
bool KindOf(uint32_t type, Kind& kind) {
  switch (type) {
    case kCfxDataDictionaryComponent: kind = {"dictionary", nullptr}; return true;
    case kCfxObjectExpertComponent: kind = {"object expert", "cfxCreateObjectExpert"}; return true;
    case kCfxResourceExpertComponent: kind = {"resource expert", "cfxCreateResourceExpert"}; return true;
    case kCfxUIProviderComponent: kind = {"UI provider", "cfGetProvider"}; return true;
    default: return false;
  }
}

void Problem(std::vector<std::wstring>& problems, const std::string& line) {
  problems.emplace_back(String(line.c_str()).c_str());
}

// Tests existence before readability, so a file yields at most one line, for the first obstacle
// met.
HRESULT FileCheck(const char* noun, const wchar_t* file, std::vector<std::wstring>& problems) {
  const std::string name = Narrow(file);
  const std::string quoted = std::string("the ") + noun + " \"" + name + "\" is registered but ";
  bool exists = false;
  try {
    exists = zk::qal::osdep::path::IsFile(String(file));
  } catch (...) {
    Problem(problems, quoted + "cannot be examined");
    return E_FAIL;
  }
  if (!exists) {
    Problem(problems, quoted + "does not exist");
    return E_FAIL;
  }
  // Opened only to prove that this process can read it. O_NONBLOCK keeps the call from waiting
  // should the path have become a FIFO since the test above.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Problem(problems, quoted + "is not readable");
    return E_FAIL;
  }
  ::close(fd);
  return S_OK;
}

// Needs a non-null `entry`; CheckRecord ensures it by returning for dictionaries, the one kind
// without an entry point, before it gets here.
HRESULT EntryPointCheck(const wchar_t* file, const char* entry, std::vector<std::wstring>& problems) {
  const std::string name = Narrow(file);
  zk::qal::osdep::SharedLibrary library{String(file)};
  if (!library.isLoaded()) {
    Problem(problems, "failed to load library \"" + name + "\" while checking for entry point \"" + entry + "\"");
    return E_FAIL;
  }
  if (library.getSymbol(zk::qal::ANSIString(entry), 1) == nullptr) {
    Problem(problems, std::string("failed to find entry point \"") + entry + "\" in library \"" + name + "\"");
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CheckRecord(const cfxComponent2& record, std::vector<std::wstring>& problems) {
  Kind kind;
  if (!KindOf(record.type, kind)) return S_OK;
  if (record.type == kCfxDataDictionaryComponent) {
    HRESULT result = S_OK;
    if (record.fileName != nullptr) result = FileCheck(kind.noun, record.fileName, problems);
    if (record.secondFileName != nullptr) {
      // The second file is checked even when the first failed, so both can leave a line. A
      // dictionary with neither name passes.
      const HRESULT second = FileCheck(kind.noun, record.secondFileName, problems);
      if (SUCCEEDED(result)) result = second;
    }
    return result;
  }
  if (record.fileName == nullptr) {
    Problem(problems, std::string("the ") + kind.noun + " has no registered file");
    return E_FAIL;
  }
  const HRESULT file = FileCheck(kind.noun, record.fileName, problems);
  // A file that failed its check is not loaded, which avoids a second line for the same cause.
  return FAILED(file) ? file : EntryPointCheck(record.fileName, kind.entry, problems);
}

HRESULT TypePass(IcfxRegistrar& registrar, uint32_t type, std::vector<std::wstring>& problems) {
  IcfxEnumComponent* components = nullptr;
  const HRESULT listed = registrar.EnumComponents(type, &components);
  if (FAILED(listed)) return listed;
  HRESULT result = S_OK;
  for (;;) {
    cfxComponent2 record{};
    uint32_t fetched = 0;
    if (components->Next(1, &record, &fetched) != S_OK) break;
    const HRESULT checked = CheckRecord(record, problems);
    if (FAILED(checked) && SUCCEEDED(result)) result = checked;
    // The record's contents belong to this loop and are freed on every turn, whether or not the
    // check passed.
    cfxutilsFreeComponent2(&record);
  }
  components->Release();
  return result;
}

}  // namespace

HRESULT CheckComponents(IcfxRegistrar& registrar, const cfxID& component, std::vector<std::wstring>& problems) {
  if (std::memcmp(&component, &kCfxNilID, sizeof component) == 0) {
    HRESULT result = S_OK;
    for (const uint32_t type : {kCfxDataDictionaryComponent, kCfxObjectExpertComponent,
                                kCfxResourceExpertComponent, kCfxUIProviderComponent}) {
      const HRESULT pass = TypePass(registrar, type, problems);
      if (FAILED(pass) && SUCCEEDED(result)) result = pass;
    }
    return result;
  }
  cfxComponent2 record{};
  const HRESULT found = registrar.GetComponent(component, &record);
  // A component that cannot be fetched gives the registrar's result and no line, and there is no
  // record to free.
  if (FAILED(found)) return found;
  const HRESULT result = CheckRecord(record, problems);
  cfxutilsFreeComponent2(&record);
  return result;
}

}  // namespace cfx::utils

BOOL cfxCheckComponent(cfxID component, IEnumString** problems) {
  if (problems == nullptr) return E_POINTER;
  IcfxRegistrar* registrar = nullptr;
  const HRESULT got = cfxGetRegistrar(&registrar);
  if (FAILED(got)) return got;
  HRESULT result = E_FAIL;
  try {
    std::vector<std::wstring> lines;
    result = cfx::utils::CheckComponents(*registrar, component, lines);
    CEnumErrorString* made = nullptr;
    if (!CFX_TEST_POINT_NT()) made = new (std::nothrow) CEnumErrorString(std::move(lines));
    if (made == nullptr) result = cfxOutOfMemory(cfx::utils::kSignature);
    else made->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(problems));
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(cfx::utils::kSignature);
  } catch (...) {
    result = E_FAIL;
  }
  registrar->Release();
  return result;
}
