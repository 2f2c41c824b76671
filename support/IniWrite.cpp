// Writing an ini document to a stream, and saving it to a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "support/IniModel.h"
#include "zk/qal/osdep/RegularFile.h"

namespace {

// Writes lines, each followed by LF; the first short write sticks.
class LineWriter {
 public:
  explicit LineWriter(FILE* stream) : stream_(stream) {}

  void raw(std::string_view bytes) {
    if (result_ == 0 && fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size()) {
      result_ = kIniWriteShort;
    }
  }
  void line(std::string_view text) {
    raw(text);
    raw("\n");
  }
  void fail(int32_t code) {
    if (result_ == 0) result_ = code;
  }
  int32_t result() const { return result_; }

 private:
  FILE* stream_;
  int32_t result_ = 0;
};

// The pieces of a value split for lines of `width` characters: each piece
// ends after the last break character among its next `width` characters, or
// holds `width` characters when there is none (or no break character).
std::vector<std::string_view> SplitValue(std::string_view value, size_t width, int32_t breakChar) {
  std::vector<std::string_view> pieces;
  while (!value.empty()) {
    size_t take = std::min(width, value.size());
    if (breakChar != 0 && value.size() > width) {
      const size_t brk = value.substr(0, width).rfind(static_cast<char>(breakChar));
      if (brk != std::string_view::npos) take = brk + 1;
    }
    pieces.push_back(value.substr(0, take));
    value.remove_prefix(take);
  }
  return pieces;
}

// True when every unquoted piece reads back as written: a reader trims each
// piece and takes the quotes off one that stands between two of them.
bool PiecesReadBack(const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    if (ini::IsSpace(static_cast<unsigned char>(piece.front())) ||
        ini::IsSpace(static_cast<unsigned char>(piece.back())))
      return false;
    if (piece.size() > 1 && piece.front() == piece.back() && (piece.front() == '"' || piece.front() == '\''))
      return false;
  }
  return true;
}

void WriteItem(const IniDoc& doc, const IniItem& item, LineWriter& out) {
  const std::string_view separator = (doc.writeFlags & kIniWriteSpacedEquals) ? " = " : "=";
  const int64_t full = static_cast<int64_t>(item.key.size() + item.value.size() + separator.size() +
                                            (item.quote != 0 ? 2 : 0));
  if (doc.lineWidth == -1 || doc.lineWidth >= full) {
    const std::string quote = item.quote != 0 ? std::string(1, item.quote) : std::string();
    out.line(item.key + std::string(separator) + quote + item.value + quote);
    return;
  }
  auto room = [&](bool quoted) {
    return static_cast<int64_t>(doc.lineWidth) - static_cast<int64_t>(item.key.size()) - (quoted ? 14 : 12);
  };
  char quoteChar = item.quote;
  std::vector<std::string_view> pieces;
  if (quoteChar == 0 && room(false) > 0) {
    pieces = SplitValue(item.value, static_cast<size_t>(room(false)), doc.breakChar);
    // Blanks at a piece's ends would be lost and quotes around it taken off;
    // quoted pieces keep both.
    if (!PiecesReadBack(pieces)) quoteChar = '"';
  }
  if (room(quoteChar != 0) <= 0) {
    out.fail(kIniNoRoomForPiece);
    return;
  }
  if (quoteChar != 0) pieces = SplitValue(item.value, static_cast<size_t>(room(true)), doc.breakChar);
  const std::string quote = quoteChar != 0 ? std::string(1, quoteChar) : std::string();
  int32_t number = 1;
  for (std::string_view piece : pieces) {
    if (out.result() != 0) break;
    char tail[24];
    snprintf(tail, sizeof tail, " Line%04d", static_cast<int>(number++));
    out.line(item.key + tail + std::string(separator) + quote + std::string(piece) + quote);
  }
}

bool HasOwnHeader(const IniSection* section) {
  return section != nullptr && section->headerLine != -1;
}

int32_t WriteDocument(const IniDoc& doc, FILE* stream) noexcept try {
  LineWriter out(stream);
  if (doc.writeFlags & kIniWriteUtf8Mark) out.raw("\xEF\xBB\xBF");
  const bool together = doc.writeFlags & kIniWriteKeepTogether;
  const IniSection* previous = nullptr;
  for (const auto& section : doc.sections) {
    const bool pseudo = section->name == ini::kNullSection;
    if (together && !HasOwnHeader(section.get()) && HasOwnHeader(previous)) out.line("");
    if (!pseudo) out.line("[" + section->name + "]");
    for (const auto& item : section->items) WriteItem(doc, *item, out);
    if (together ? !HasOwnHeader(section.get()) && !pseudo : true) out.line("");
    if (out.result() != 0) return out.result();
    previous = section.get();
  }
  return out.result();
} catch (const std::bad_alloc&) {
  return kIniOutOfMemory;
}

// Flushes, optionally syncs, and closes; the first failure wins.
int32_t Finish(FILE* stream, bool sync) {
  int32_t result = 0;
  if (fflush(stream) != 0) result = kIniWriteShort;
  if (result == 0 && sync && fsync(fileno(stream)) != 0) result = kIniStreamRefused;
  if (fclose(stream) != 0 && result == 0) result = kIniWriteShort;
  return result;
}

// Writes the document into a new stream on `fd` and closes it.
int32_t WriteAndClose(const IniDoc& doc, int fd, bool sync) {
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    return kIniOpenForWriteFailed;
  }
  const int32_t written = WriteDocument(doc, stream);
  const int32_t finished = Finish(stream, sync);
  return written != 0 ? written : finished;
}

// The temporary name's stem, made unique by mkostemp: "ini$$.TMP" in the
// target's directory with write flag 0x04, else the target's name with its
// extension replaced by TMP (or ".TMP" appended).
std::string TempStem(const std::string& path, bool unique) {
  const size_t slash = path.rfind('/');
  if (unique) return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "ini$$.TMP";
  const size_t dot = path.rfind('.');
  if (slash == std::string::npos || dot == std::string::npos || dot < slash ||
      path.compare(dot + 1, std::string::npos, "TMP") == 0) {
    return path + ".TMP";
  }
  return path.substr(0, dot + 1) + "TMP";
}

// With write flag 0x02 the target must be writable, or creatable when
// missing, before anything is written.
int32_t ProbeTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // Never through a link, never anything but a regular file.
    const int probe = zk::qal::osdep::OpenRegularFile(path.c_str(), O_RDWR, 0644);
    if (probe < 0) return kIniAccess;
    close(probe);
    return 0;
  }
  const int probe = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (probe < 0) return kIniAccess;
  close(probe);
  unlink(path.c_str());
  return 0;
}

// Gives the temporary file the old owner and group. Only a privileged process
// can hand a file to another owner; failing that, the content matters more and
// the save goes on.
void KeepOwner(int fd, const struct stat& old) {
  struct stat mine;
  if (fstat(fd, &mine) != 0 || (mine.st_uid == old.st_uid && mine.st_gid == old.st_gid)) return;
  if (fchown(fd, old.st_uid, old.st_gid) != 0) return;
}

// Every save writes a temporary file that this process creates exclusively
// beside the target (so no file planted under a known name is ever opened),
// gives it the old file's permission bits and owner (0644 for a new file),
// syncs it and renames it over the target: a reader sees either the old or the
// new file, whole, and nothing this process did not create is changed. The
// old file counts only when the target itself is a regular file.
int32_t Save(IniDoc& doc, const std::string& path) {
  const bool replace = doc.writeFlags & kIniWriteViaTemp;
  const bool unique = doc.writeFlags & kIniWriteUniqueTemp;
  if (replace) {
    if (const int32_t probed = ProbeTarget(path); probed != 0) return probed;
  }
  struct stat old;
  const bool keep = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string temp = TempStem(path, replace && unique) + "XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return replace && unique ? kIniNoTempFile : kIniOpenForWriteFailed;
  int32_t result = 0;
  if (fchmod(fd, keep ? (old.st_mode & 0777) : 0644) != 0) result = kIniAccess;
  if (result == 0 && keep) KeepOwner(fd, old);
  if (result == 0) {
    // Always synced: the rename must never expose a file whose data is not on disk.
    result = WriteAndClose(doc, fd, true);
  } else {
    close(fd);
  }
  if (result == 0 && rename(temp.c_str(), path.c_str()) != 0) result = kIniAccess;
  if (result != 0) unlink(temp.c_str());
  return result;
}

}  // namespace

int32_t IniDoc_WriteToStream(IniDoc* doc, FILE* stream, int32_t keep) {
  if (stream == nullptr) return kIniInvalid;
  if (doc->writeFlags & kIniWriteViaTemp) return kIniStreamRefused;
  if (keep == 0) {
    if (fflush(stream) != 0) return kIniStreamRefused;
    if (ftruncate(fileno(stream), 0) != 0) {
      return errno == EBADF || errno == EACCES ? kIniAccess : kIniStreamRefused;
    }
    if (fseek(stream, 0, SEEK_SET) != 0) return kIniStreamRefused;
  }
  const int32_t result = WriteDocument(*doc, stream);
  if (result != 0) return result;
  return fflush(stream) != 0 ? kIniWriteShort : 0;
}

int32_t IniDoc_WriteToBuffer(IniDoc* doc, char** bytes, size_t* size) {
  if (bytes == nullptr || size == nullptr) return kIniInvalid;
  *bytes = nullptr;
  *size = 0;
  FILE* stream = open_memstream(bytes, size);
  if (stream == nullptr) return kIniOutOfMemory;
  const int32_t written = WriteDocument(*doc, stream);
  const int32_t closed = fclose(stream) == 0 ? 0 : kIniOutOfMemory;
  if (written == 0 && closed == 0) return 0;
  free(*bytes);
  *bytes = nullptr;
  *size = 0;
  return written != 0 ? written : closed;
}

int32_t IniDoc_WriteToFile(IniDoc* doc, const char* path) {
  if (path == nullptr || *path == '\0') return kIniInvalid;
  try {
    const std::string target(path);
    const int32_t result = Save(*doc, target);
    if (result != 0) return result;
    struct stat st;
    doc->path = target;
    doc->mtime = stat(target.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
    return 0;
  } catch (const std::bad_alloc&) {
    return kIniOutOfMemory;
  }
}

int32_t IniDoc_HasFileChanged(IniDoc* doc) {
  if (doc->path.empty()) return kIniNoPath;
  struct stat st;
  if (stat(doc->path.c_str(), &st) != 0) return kIniInvalid;
  return static_cast<int64_t>(st.st_mtime) != doc->mtime ? 1 : 0;
}
