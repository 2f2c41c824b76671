#pragma once
// Files named by a client: an export or import file is read or written with
// the rights of the local user who called, never the service's. The service
// works on a private staged copy (made exclusively, mode 0600, removed when the
// object goes) and copies it from or to the caller's file, which is opened
// with the calling thread's file-system user and group switched to the
// caller's for that open only. An export writes a new file beside the
// caller's, syncs it and renames it over, so a failed export leaves the old
// file whole; the new file belongs to the caller and keeps the old one's mode
// (the test hook "CcfxStagedFile::Sync" fails its sync). The caller's
// supplementary groups are not taken on: a file the caller reaches only
// through one of them is refused.
//
// A remote caller, or a local one whose user the RPC layer could not tell,
// gets E_ACCESSDENIED; so does a caller the kernel refuses the open.
#include <string>

#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "support/HResult.h"

class CcfxStagedFile {
 public:
  CcfxStagedFile() = default;
  ~CcfxStagedFile();
  CcfxStagedFile(const CcfxStagedFile&) = delete;
  CcfxStagedFile& operator=(const CcfxStagedFile&) = delete;

  // Makes the empty staged file in the temporary directory.
  HRESULT Create();
  // Fills it with the caller's file.
  HRESULT CopyFromCaller(const CcfxRpcCaller& caller, const wchar_t* callerPath);
  // Replaces (or makes) the caller's file with it, whole or not at all.
  HRESULT CopyToCaller(const CcfxRpcCaller& caller, const wchar_t* callerPath);
  const std::wstring& Path() const noexcept { return widePath_; }

 private:
  std::string path_;
  std::wstring widePath_;
};

// E_ACCESSDENIED unless the caller is local with a known user.
HRESULT cfxCheckFileCaller(const CcfxRpcCaller& caller);
