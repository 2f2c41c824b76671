// Reading an ini document from bytes, a stream or a file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "support/IniModel.h"

namespace {

// Splits bytes into lines ended by CR, LF or NUL. The first character of a
// line is dropped when it is a line end other than the one that ended the
// previous line: it is the second half of a CR LF or LF CR pair.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : bytes_(bytes) {}

  // The next line; false at the end of the input.
  bool next(std::string_view& line) {
    // With "a\r\nb" the first call returns "a" and remembers CR; the second skips the LF, because
    // it differs, and returns "b". In "a\n\nb" the second LF equals the remembered one, so it
    // stands for an empty line. At most one character is skipped per call.
    for (bool first = true;;) {
      if (pos_ == bytes_.size()) return false;
      const char c = bytes_[pos_];
      if (IsLineEnd(c)) {
        ++pos_;
        if (first && c != previousEnd_) {
          first = false;
          continue;
        }
        previousEnd_ = c;
        line = std::string_view();
        return true;
      }
      size_t end = pos_;
      while (end < bytes_.size() && !IsLineEnd(bytes_[end])) ++end;
      line = bytes_.substr(pos_, end - pos_);
      pos_ = end;
      if (pos_ < bytes_.size()) previousEnd_ = bytes_[pos_++];
      return true;
    }
  }

 private:
  static bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0'; }

  std::string_view bytes_;
  size_t pos_ = 0;
  char previousEnd_ = '\0';
};

enum class LineKind { kComment, kSection, kItem, kBad };

struct Line {
  // Bad until proven otherwise: the parsers below set another kind only once a line has passed
  // their checks, and return early if not.
  LineKind kind = LineKind::kBad;
  std::string_view name;  // section name or key
  std::string_view value;
  char quote = 0;
};

Line ParseHeader(std::string_view rest) {
  Line line;
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return line;
  line.name = ini::Trim(rest.substr(0, close));
  if (!line.name.empty()) line.kind = LineKind::kSection;
  return line;
}

char Unquote(std::string_view* value, int32_t readFlags) {
  auto enclosed = [&](char q) {
    return value->size() > 1 && value->front() == q && value->back() == q;
  };
  char quote = 0;
  if ((readFlags & kIniReadDoubleQuotes) && enclosed('"')) {
    quote = '"';
  } else if ((readFlags & kIniReadSingleQuotes) && enclosed('\'')) {
    quote = '\'';
  }
  if (quote != 0) *value = value->substr(1, value->size() - 2);
  return quote;
}

Line ParseItem(std::string_view text, int32_t readFlags) {
  Line line;
  const bool colon = readFlags & kIniReadColonAndNull;
  // The earliest separator wins: with the colon flag "a:b=c" gives key "a" and value "b=c",
  // without it key "a:b" and value "c".
  const size_t sep = text.find_first_of(colon ? "=:" : "=");
  if (sep == std::string_view::npos) return line;
  size_t valueStart = sep + 1;
  if (text[sep] == ':' && valueStart < text.size() && text[valueStart] == '=') ++valueStart;
  line.name = ini::TrimRight(text.substr(0, sep));
  line.value = ini::Trim(text.substr(valueStart));
  if (line.name.empty()) return line;
  // Emptiness is judged before unquoting: "" is a value, and survives.
  if (line.value.empty() && !(readFlags & kIniReadKeepEmpty)) return line;
  line.quote = Unquote(&line.value, readFlags);
  line.kind = LineKind::kItem;
  return line;
}

Line ParseLine(std::string_view text, int32_t readFlags) {
  size_t start = 0;
  while (start < text.size() && ini::IsSpace(static_cast<unsigned char>(text[start]))) ++start;
  text.remove_prefix(start);
  if (text.empty()) return Line{};
  if (text.front() == ';') return Line{LineKind::kComment, {}, {}, 0};
  if (text.front() == '[') return ParseHeader(text.substr(1));
  return ParseItem(text, readFlags);
}

// Turns parsed lines into sections and items, in file order. The current section receives the
// items that follow its header; its address stays good while the section list grows, since the
// list holds pointers.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(IniDoc& doc) : doc_(doc) {}

  void add(const Line& line, int32_t number) {
    switch (line.kind) {
      case LineKind::kComment: break;
      case LineKind::kSection: addSection(line.name, number); break;
      case LineKind::kItem: addItem(line, number); break;
      case LineKind::kBad:
        if (doc_.firstBadLine == -1) doc_.firstBadLine = number;
        break;
    }
  }

 private:
  void addSection(std::string_view name, int32_t number) {
    IniSection* section = doc_.mergeDuplicates ? ini::FindSection(doc_, name) : nullptr;
    if (section == nullptr) section = ini::AppendSection(doc_, name);
    section->headerLine = number;
    current_ = section;
  }

  void addItem(const Line& line, int32_t number) {
    if (current_ == nullptr) {
      // Items before the first header are dropped without being reported as bad, unless the flag
      // asks to keep them in the pseudo-section.
      if (!(doc_.readFlags & kIniReadColonAndNull)) return;
      current_ = ini::AppendSection(doc_, ini::kNullSection);
    }
    IniItem* item = doc_.mergeDuplicates ? ini::FindItem(doc_, *current_, line.name) : nullptr;
    if (item == nullptr) item = ini::AppendItem(doc_, *current_, line.name);
    item->value = line.value;
    item->quote = line.quote;
    item->line = number;
  }

  IniDoc& doc_;
  IniSection* current_ = nullptr;
};

// Joins every run "k Line1", "k Line2"... of a section back into one item "k".
void MergePieces(const IniDoc& doc, IniSection& section) {
  auto& items = section.items;
  bool merged = false;
  for (size_t i = 0; i < items.size(); ++i) {
    // "k Line0001" holding "ab" and "k Line0002" holding "cd" become "k" holding "abcd". The run
    // stops at a key that is no piece or at another piece numbered 1.
    const ini::PieceTail head = ini::ParsePieceTail(items[i]->key);
    if (!head.present || !head.first) continue;
    size_t end = i + 1;
    while (end < items.size()) {
      const ini::PieceTail tail = ini::ParsePieceTail(items[end]->key);
      if (!tail.present || tail.first) break;
      ++end;
    }
    IniItem& joined = *items[i];
    for (size_t j = i + 1; j < end; ++j) joined.value += items[j]->value;
    // The prefix is a view into this very key, so a separate string is built before the key is
    // overwritten.
    joined.key = std::string(ini::TrimRight(head.prefix));
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i + 1),
                items.begin() + static_cast<std::ptrdiff_t>(end));
    merged = true;
  }
  // The erased items may still be in the old index and the joined ones have new names, so no
  // lookup in this section may come before this rebuild.
  if (merged) ini::IndexSection(doc, section);
}

bool StartsWith(const unsigned char* bytes, size_t size, std::initializer_list<unsigned char> mark) {
  return size >= mark.size() && std::memcmp(bytes, mark.begin(), mark.size()) == 0;
}

// Lines that start with '[': about the sections a text holds, counted so that
// the section index is made once at its size instead of growing while read.
size_t CountHeaderLines(std::string_view bytes) {
  size_t headers = !bytes.empty() && bytes.front() == '[' ? 1 : 0;
  // Only a size hint: headers that are indented or follow a bare CR are not counted, and the index
  // then grows as needed.
  for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '[') ++headers;
  }
  return headers;
}

// Parses a whole ini text (a UTF-8 mark is skipped; UTF-16 and UTF-32 are
// refused) into the document, replacing what it held.
int32_t Parse(IniDoc* doc, std::string_view bytes) {
  const auto* mark = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t got = std::min<size_t>(bytes.size(), 4);
  if (got == 4 && (StartsWith(mark, got, {0xFF, 0xFE, 0x00, 0x00}) ||
                   StartsWith(mark, got, {0x00, 0x00, 0xFE, 0xFF}))) {
    return kIniUnsupportedMark;
  }
  if (StartsWith(mark, got, {0xFF, 0xFE}) || StartsWith(mark, got, {0xFE, 0xFF})) return kIniUnsupportedMark;
  if (StartsWith(mark, got, {0xEF, 0xBB, 0xBF})) bytes.remove_prefix(3);

  doc->sections.clear();
  // Indexing the now empty list drops pointers to the freed sections and takes up the document's
  // present case rule. The mark checks above return first, so a refused text leaves the old
  // content in place.
  ini::IndexDocument(*doc);
  doc->cached = nullptr;
  doc->firstBadLine = -1;
  LineReader reader(bytes);
  DocumentBuilder builder(*doc);
  try {
    ini::ReserveSections(*doc, CountHeaderLines(bytes));
    std::string_view text;
    int32_t number = 0;
    while (reader.next(text)) builder.add(ParseLine(text, doc->readFlags), ++number);
    // Joining waits for the end of the text because a repeated header can still add items to an
    // earlier section.
    for (auto& section : doc->sections) MergePieces(*doc, *section);
  } catch (const std::bad_alloc&) {
    // Running out of memory midway leaves an empty document, not a partial one.
    doc->sections.clear();
    doc->index.clear();
    doc->cached = nullptr;
    return kIniOutOfMemory;
  }
  return 0;
}

}  // namespace

int32_t IniDoc_ReadFromBuffer(IniDoc* doc, const char* bytes, size_t size) {
  if (bytes == nullptr && size != 0) return kIniInvalid;
  return Parse(doc, std::string_view(bytes == nullptr ? "" : bytes, size));
}

int32_t IniDoc_ReadFromStream(IniDoc* doc, FILE* stream) {
  if (stream == nullptr) return kIniInvalid;
  if (fseek(stream, 0, SEEK_SET) != 0) return kIniSeekFailed;
  std::string bytes;
  try {
    char chunk[65536];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, stream)) != 0) bytes.append(chunk, got);
  } catch (const std::bad_alloc&) {
    return kIniOutOfMemory;
  }
  // fread returns 0 at the end and on an error alike; this tells them apart before the document is
  // touched.
  if (ferror(stream)) return kIniReadError;
  return Parse(doc, bytes);
}

int32_t IniDoc_ReadFromFile(IniDoc* doc, const char* path) {
  if (path == nullptr) return kIniInvalid;
  FILE* stream = fopen(path, "rbe");
  if (stream == nullptr) {
    struct stat st;
    // A path that does not exist gives kIniInvalid; one that exists but cannot be opened gives
    // kIniOpenForReadFailed.
    return stat(path, &st) != 0 && errno == ENOENT ? kIniInvalid : kIniOpenForReadFailed;
  }
  struct stat st;
  // Taken before the content is read, so a write during the read can still show up as a newer time
  // in IniDoc_HasFileChanged.
  const bool timed = fstat(fileno(stream), &st) == 0;
  const int32_t result = IniDoc_ReadFromStream(doc, stream);
  fclose(stream);
  if (result != 0) return result;
  try {
    doc->path = path;
  } catch (const std::bad_alloc&) {
    return kIniOutOfMemory;
  }
  doc->mtime = timed ? static_cast<int64_t>(st.st_mtime) : 0;
  return 0;
}
