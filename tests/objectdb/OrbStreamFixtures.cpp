/*
 * Converts bytes to and from hex text, writes and reads whole files, and backs the in-memory
 * stream. OpenOn fills the file before the stream opens it. The memory stream's reads and writes
 * share one mark, so reading back what was written needs the mark set back first.
 */
#include "tests/objectdb/OrbStreamFixtures.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orbtest {

Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
  return out;
}

// Three characters and the terminator fill buf for each byte; the last space is dropped.
std::string ToHex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string PathIn(const std::string& name) { return cfxtest::TestDir() + "/" + name; }

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Values run 1, 8, 15 and wrap at 256, so the pattern repeats every 256 bytes.
Bytes Pattern(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
  return out;
}

void OpenOn(CountingFileStream& stream, const std::string& path, const Bytes& content) {
  WriteFile(path, content);
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  stream.open(kOrbPermReadWrite);
}

void MemoryStream::readChunk(void* buffer, int32_t length, uint32_t) {
  std::memcpy(buffer, bytes.data() + mark, static_cast<size_t>(length));
  mark += static_cast<uint32_t>(length);
}

void MemoryStream::writeChunk(const void* source, int32_t length, uint32_t) {
  // Grows only past the end: 4 bytes at mark 8 of 10 make 12, while a write inside keeps the tail.
  if (bytes.size() < mark + static_cast<size_t>(length)) bytes.resize(mark + length);
  std::memcpy(bytes.data() + mark, source, static_cast<size_t>(length));
  mark += static_cast<uint32_t>(length);
}

}  // namespace orbtest
