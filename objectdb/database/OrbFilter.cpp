/*
 * Implements the filter methods that do more than forward a call: building the inner stream,
 * giving both layers their formats, and encoding blob bytes. Blob data goes through
 * writeEncodedBlob or readEncodedBlob, which pick the raw or letter form by fBlobEncoding. Neither
 * records the choice in the stream, so a reader must be set to the encoding the writer used.
 */
#include "objectdb/database/OrbFilter.h"

#include "objectdb/file/OrbFileStream.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"

COrbFilter::COrbFilter(COrbStream* inner) : fInner(inner) {}

COrbFilter::COrbFilter(const COrbString* path) {
  auto stream = std::make_unique<COrbFileStream>();
  stream->setFileSpec(path);
  fInner = std::move(stream);
}

COrbFilter::~COrbFilter() = default;

void COrbFilter::setFormats(uint32_t version, uint32_t userFormat) {
  COrbFormatMgr* manager = COrbFormatMgr::FFormatMgr;
  // With no current manager, both layers keep the formats they already had.
  if (manager == nullptr) return;
  std::shared_ptr<COrbFormat> writeFormat =
      manager->getFormat(fInner.get(), true, version, userFormat);
  std::shared_ptr<COrbFormat> readFormat =
      manager->getFormat(fInner.get(), false, version, userFormat);
  fInner->setWriteFormat(writeFormat);
  fInner->setReadFormat(readFormat);
  setWriteFormat(writeFormat);
  setReadFormat(readFormat);
}

void COrbFilter::readNextObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase*, int32_t, uint32_t,
                                uint32_t) {
  result.clear();
}

char* COrbFilter::readBlobString(int32_t&, bool, uint32_t) { return nullptr; }

void COrbFilter::writeBlobString(const char*, int32_t, uint32_t) {}

void COrbFilter::writeEncodedBlob(const void* data, int32_t length, uint32_t tag) {
  if (fBlobEncoding == kBinary) fInner->writeChunk(data, length, tag);
  else if (fBlobEncoding == kASCII) writeASCIIBlob(data, length, tag);
}

// Under any other encoding the buffer is left as the caller passed it.
void COrbFilter::readEncodedBlob(void* buffer, int32_t length, uint32_t tag) {
  if (fBlobEncoding == kBinary) fInner->readChunk(buffer, length, tag);
  else if (fBlobEncoding == kASCII) readASCIIBlob(buffer, length, tag);
}

void COrbFilter::writeASCIIBlob(const void* data, int32_t length, uint32_t tag) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; i < length; ++i) {
    // Byte 0x4F becomes 'E' (4) then 'P' (15), so a blob takes twice its length in Chars.
    fInner->writeChar(static_cast<char>('A' + (bytes[i] >> 4)), tag);
    fInner->writeChar(static_cast<char>('A' + (bytes[i] & 0x0F)), tag);
  }
}

void COrbFilter::readASCIIBlob(void* buffer, int32_t length, uint32_t tag) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  auto nibble = [&]() {
    auto letter = static_cast<unsigned char>(fInner->readChar(tag));
    if (letter < 'A' || letter > 'P') OrbFailOSErr(kOrbErrBadData);
    return static_cast<unsigned char>(letter - 'A');
  };
  for (int32_t i = 0; i < length; ++i) {
    // The high letter is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated.
    unsigned char high = nibble();
    bytes[i] = static_cast<unsigned char>(high << 4 | nibble());
  }
}
