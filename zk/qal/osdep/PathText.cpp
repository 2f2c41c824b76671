/*
 * Splits, joins and tidies '/'-separated paths purely as text; only GetCurrentDirectory asks the
 * system, so symbolic links are not resolved here. Both Combine overloads share one template,
 * MakeAbsolute goes through it to put the current directory in front, and Normalize uses
 * GetDirectory to cut its final separator. Normalize and GetCurrentDirectory report failure as an
 * empty string.
 */
#include "zk/qal/osdep/Path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep::path {

namespace {

template <class S>
S CombineText(const S& directory, const S& name) {
  // An absolute name wins over the directory, which is also why MakeAbsolute leaves an absolute
  // path unchanged.
  if (directory.empty() || (!name.empty() && name[0] == '/')) return name;
  if (directory[directory.size() - 1] == '/') return directory + name;
  S joined(directory);
  joined += '/';
  joined += name;
  return joined;
}

}  // namespace

bool IsAbsolute(const String& path) noexcept { return !path.empty() && path[0] == L'/'; }
bool IsSeparator(wchar_t c) noexcept { return c == L'/'; }
String GetSeparator() { return String(L"/"); }
String ToNativePath(const String& path) { return path; }

String Combine(const String& directory, const String& name) { return CombineText(directory, name); }
ANSIString Combine(const ANSIString& directory, const ANSIString& name) {
  return CombineText(directory, name);
}

String GetDirectory(const String& path) {
  const String::size_type lead = path.find_first_not_of(String(L"/"));
  if (lead == String::npos) return path;  // empty, or only separators
  String::size_type keep = path.size();
  if (path[keep - 1] != L'/') {
    const String::size_type last = path.rfind(L'/');
    if (last == String::npos) return String();
    // Only the leading separators come before the name, so they are the directory: "/a" gives "/".
    if (last < lead) return String(path, 0, lead);
    // For "/a//b" this is 3; the search back from index 2 stops at the 'a' and leaves "/a".
    keep = last;
  }
  // Drop the run of separators that now ends the text; the component at `lead`
  // stops it before the leading ones.
  return String(path, 0, path.find_last_not_of(L'/', keep - 1) + 1);
}

String GetFileName(const String& path) {
  const String::size_type last = path.rfind(L'/');
  if (last == String::npos) return path;
  return String(path, last + 1);
}

void AddTrailingSeparator(String& path) {
  if (path.empty()) ZK_QAL_THROW(exception::InvalidArgument);
  if (path[path.size() - 1] != L'/') path += L'/';
}

// Walks the components from last to first, so a ".." is counted before the component it cancels.
// "/a/b/../c" collects "c/", skips "b", adds "a/" and then the root, and the resulting "/a/c/" is
// cut to "/a/c".
String Normalize(const String& path) {
  if (!IsAbsolute(path)) return String();
  if (path.find(L'.') == String::npos) return path;
  const bool hadTrailing = path[path.size() - 1] == L'/';

  // Components between separators; the piece after the final "/" is dropped.
  std::vector<String> components;
  String::size_type start = 0;
  for (String::size_type slash = path.find(L'/'); slash != String::npos;
       slash = path.find(L'/', start)) {
    components.emplace_back(path, start, slash - start);
    start = slash + 1;
  }
  if (!hadTrailing) components.emplace_back(path, start);

  String result;
  uint32_t pendingUp = 0;
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    const String& c = *it;
    // The path is absolute, so its first component is the empty text before the first '/'.
    const bool isRoot = it + 1 == components.rend();
    if (c.compare(L"...") == 0) return String();
    if (c.compare(L"..") == 0) {
      ++pendingUp;
    } else if (c.compare(L".") == 0) {
      continue;
    } else if (isRoot) {
      if (pendingUp > 0) return String();  // above the root
      result = String(L"/") + result;
    } else if (pendingUp > 0) {
      --pendingUp;
    } else {
      result = c + L'/' + result;
    }
  }
  return hadTrailing ? result : GetDirectory(result);
}

String GetCurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return String(buffer.data());
    // ERANGE means the buffer was too small, so it is doubled and tried again; other errors end
    // the loop.
    if (errno != ERANGE) return String();
    buffer.resize(buffer.size() * 2);
  }
}

String MakeAbsolute(const String& path) {
  if (path.compare(L".") == 0) return GetCurrentDirectory();
  return Combine(GetCurrentDirectory(), path);
}

}  // namespace zk::qal::osdep::path
