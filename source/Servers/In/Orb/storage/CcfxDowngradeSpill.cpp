/*
 * Turns each object into a length-prefixed record and back, so that a file can stand in for a list
 * in memory. Append gathers records in `buffer`, and WriteBuffered moves them to the file at
 * offset `written`. Finish ends that phase, and the same `buffer` then becomes a window over the
 * file that Fill refills and Next consumes. Create must come first, since both phases work on its
 * descriptor.
 */
#include "source/Servers/In/Orb/storage/CcfxDowngradeSpill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/storage/cfxDurableFiles.h"

namespace {

// Appended records are written out in blocks of about this size.
constexpr size_t kBlock = 64 * 1024;

// Lowest byte first whatever the host's byte order: 300 (0x12C) is stored as 2C 01 00 00.
void PutLength(unsigned char* out, uint32_t length) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(length >> (8 * i));
}

uint32_t GetLength(const unsigned char* in) {
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(in[i]) << (8 * i);
  return length;
}

HRESULT Encode(const CcfxDowngradeObject& object, CcfxOutputStream& out) {
  HRESULT hr = out.WriteGuid(object.id);
  if (SUCCEEDED(hr)) hr = out.WriteGuid(object.classGuid);
  if (SUCCEEDED(hr)) hr = out.WriteI32(object.classID);
  if (SUCCEEDED(hr)) hr = out.WriteI32(object.databaseID);
  if (SUCCEEDED(hr)) hr = out.WriteU32(static_cast<uint32_t>(object.attributes.size()));
  for (auto it = object.attributes.begin(); SUCCEEDED(hr) && it != object.attributes.end(); ++it) {
    hr = out.WriteU32(it->second.id);
    if (SUCCEEDED(hr)) hr = out.WriteU32(it->second.valueType);
    if (SUCCEEDED(hr)) hr = it->second.value.Save(&out);
  }
  return hr;
}

// Reads the items in exactly the order Encode writes them; a change to one needs the same change
// in the other.
HRESULT Decode(CcfxInputStream& in, CcfxDowngradeObject& object) {
  uint32_t attributes = 0;
  HRESULT hr = in.ReadGuid(&object.id);
  if (SUCCEEDED(hr)) hr = in.ReadGuid(&object.classGuid);
  if (SUCCEEDED(hr)) hr = in.ReadI32(&object.classID);
  if (SUCCEEDED(hr)) hr = in.ReadI32(&object.databaseID);
  if (SUCCEEDED(hr)) hr = in.ReadU32(&attributes);
  // The caller may pass the same object for record after record, so attributes of an earlier one
  // must go.
  object.attributes.clear();
  for (uint32_t i = 0; SUCCEEDED(hr) && i < attributes; ++i) {
    CcfxDowngradeObject::Attribute attribute;
    hr = in.ReadU32(&attribute.id);
    if (SUCCEEDED(hr)) hr = in.ReadU32(&attribute.valueType);
    if (SUCCEEDED(hr)) hr = attribute.value.Load(&in);
    if (SUCCEEDED(hr)) object.attributes[attribute.id] = attribute;
  }
  // Success codes collapse to S_OK, so S_FALSE from Next can only mean the end of the records.
  return hr == E_OUTOFMEMORY ? hr : FAILED(hr) ? E_FAIL : S_OK;
}

}  // namespace

CcfxDowngradeSpill::~CcfxDowngradeSpill() {
  if (fd >= 0) ::close(fd);
}

HRESULT CcfxDowngradeSpill::Create(const std::string& directory) {
  name = directory + "/downgrade.spill";
  fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a name of its own, gone at once.
    std::string temporary = name + ".XXXXXX";
    // mkostemp puts the name it chose into `temporary`, which is why the unlink uses that string
    // and not `name`.
    fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(temporary.c_str());
  }
  return fd >= 0 ? S_OK : cfxFileErrorResult(errno);
}

HRESULT CcfxDowngradeSpill::Append(const CcfxDowngradeObject& object) {
  CcfxOutputStream out;
  HRESULT hr = Encode(object, out);
  if (FAILED(hr)) return hr;
  try {
    const size_t at = buffer.size();
    buffer.resize(at + 4 + out.Size());
    PutLength(buffer.data() + at, out.Size());
    if (out.Size() > 0) std::memcpy(buffer.data() + at + 4, out.Data(), out.Size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ++count;
  // A block is written only once it is full, so a disk error may surface at a later Append or in
  // Finish.
  return buffer.size() >= kBlock ? WriteBuffered() : S_OK;
}

HRESULT CcfxDowngradeSpill::WriteBuffered() {
  if (buffer.empty()) return S_OK;
  const int32_t error = cfxWriteAll(fd, name, written, buffer.data(), buffer.size());
  if (error != 0) return cfxFileErrorResult(error);
  // Advances only after a full write; on failure the bytes stay buffered and the offset stays put.
  written += buffer.size();
  buffer.clear();
  return S_OK;
}

HRESULT CcfxDowngradeSpill::Finish() {
  const HRESULT hr = WriteBuffered();
  Rewind();
  return hr;
}

void CcfxDowngradeSpill::Rewind() {
  buffer.clear();
  readAt = 0;
  readOffset = 0;
}

bool CcfxDowngradeSpill::Fill(size_t size) {
  if (buffer.size() - readAt >= size) return true;
  // Drops the consumed bytes, so the window holds little more than one record or one block.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(readAt));
  readAt = 0;
  while (buffer.size() < size && readOffset < written) {
    const size_t have = buffer.size();
    // Reads ahead by at least a block: with 10 bytes left and 100 needed it asks for 65536, not
    // 90.
    const size_t want = std::max(size - have, kBlock);
    buffer.resize(have + want);
    const ssize_t got = ::pread(fd, buffer.data() + have, want, static_cast<off_t>(readOffset));
    if (got < 0 && errno == EINTR) {
      buffer.resize(have);
      continue;
    }
    buffer.resize(have + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) return false;
    readOffset += static_cast<uint64_t>(got);
  }
  return buffer.size() >= size;
}

HRESULT CcfxDowngradeSpill::Next(CcfxDowngradeObject& object) {
  try {
    if (buffer.size() == readAt && readOffset == written) return S_FALSE;
    if (!Fill(4)) return E_FAIL;
    const uint32_t length = GetLength(buffer.data() + readAt);
    // Fill may shift or reallocate the buffer, so the record's address is taken only after this
    // call.
    if (!Fill(4 + static_cast<size_t>(length))) return E_FAIL;
    CcfxInputStream in(length, buffer.data() + readAt + 4);
    readAt += 4 + length;
    return Decode(in, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
