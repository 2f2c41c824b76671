/*
 * Looks up two expert entry points once, at construction, and sends both create calls through one
 * helper that turns missing entries, throws and empty successes into failure codes. The wrapped
 * library is referenced before the lookups and released in the destructor, so the stored function
 * pointers stay valid in between.
 */
#include "source/Servers/In/Orb/experts/CcfxCfgExpertLibrary.h"

#include "support/Tracer.h"

namespace {

HRESULT CreateThrough(cfxCreateExpertFunction entry, GUID component, void** expert) {
  if (expert == nullptr) return E_POINTER;
  if (entry == nullptr) return E_FAIL;
  *expert = nullptr;
  HRESULT result = E_UNEXPECTED;
  // The entry point is plug-in code: a throw is its failure, never the caller's.
  try {
    result = entry(component, expert);
  } catch (...) {
    if ((cfTraceGetFlags() & kCfTraceUnexpected) != 0) cfTraceMessage(' ', "Caught unexpected exception!", false);
    *expert = nullptr;
    return E_UNEXPECTED;
  }
  // An expert that claims success must hand something out.
  if (SUCCEEDED(result) && *expert == nullptr) return E_FAIL;
  // S_FALSE with an expert comes back as S_FALSE, whereas S_FALSE with a null expert has already
  // become E_FAIL.
  return result;
}

}  // namespace

CcfxCfgExpertLibrary::CcfxCfgExpertLibrary(CcfxGenLibrary* library) : library_(library) {
  library_->AddRef();
  // GetSymbol forwards to library_, so that member has to be set before these lookups run.
  createObjectExpert_ = reinterpret_cast<cfxCreateExpertFunction>(GetSymbol(kCfxCreateObjectExpertEntry));
  createResourceExpert_ = reinterpret_cast<cfxCreateExpertFunction>(GetSymbol(kCfxCreateResourceExpertEntry));
}

CcfxCfgExpertLibrary::~CcfxCfgExpertLibrary() { library_->Release(); }

void* CcfxCfgExpertLibrary::GetSymbol(const zk::qal::String& name) { return library_->GetSymbol(name); }

HRESULT CcfxCfgExpertLibrary::CreateObjectExpert(GUID component, void** expert) {
  return CreateThrough(createObjectExpert_, component, expert);
}

HRESULT CcfxCfgExpertLibrary::CreateResourceExpert(GUID component, void** expert) {
  return CreateThrough(createResourceExpert_, component, expert);
}
