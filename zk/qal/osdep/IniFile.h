#pragma once
// zk::qal::osdep::IniFile: a settings file read into an ini document, with
// boolean results. It takes no lock and checks no digest; it is for files the
// process only reads or owns alone.
//
// In every accessor an empty section name means "Torvane" and an empty key
// "Default".
#include <cstdint>

#include "zk/qal/Noncopyable.h"
#include "zk/qal/String.h"

struct IniDoc;

namespace zk::qal::osdep {

class IniFile : public Noncopyable {
 public:
  // Keeps both texts and reads the file; a missing or unreadable file leaves
  // the document empty (every get then fails). The section name is only kept.
  IniFile(const ANSIString& path, const ANSIString& section);
  ~IniFile();

  // Reads the file again into a new document.
  void reload();

  // True when the item exists and its value is of the type.
  bool getDouble(const ANSIString& section, const ANSIString& key, double& value) const;
  bool getUInt(const ANSIString& section, const ANSIString& key, uint32_t& value) const;
  bool getInt(const ANSIString& section, const ANSIString& key, int32_t& value) const;
  bool getBool(const ANSIString& section, const ANSIString& key, bool& value) const;
  bool getString(const ANSIString& section, const ANSIString& key, ANSIString& value) const;  // decoded
  bool getRawString(const ANSIString& section, const ANSIString& key, ANSIString& value) const;

  bool putDouble(const ANSIString& section, const ANSIString& key, double value);
  bool putUInt(const ANSIString& section, const ANSIString& key, uint32_t value);
  bool putInt(const ANSIString& section, const ANSIString& key, int32_t value);
  bool putBool(const ANSIString& section, const ANSIString& key, bool value);
  bool putRawString(const ANSIString& section, const ANSIString& key, const ANSIString& value);
  bool putString(const ANSIString& section, const ANSIString& key, const ANSIString& value);

  // 1 removed, 0 absent.
  int32_t removeItem(const ANSIString& section, const ANSIString& key);
  bool itemExists(const ANSIString& section, const ANSIString& key) const;
  // Writes the document to the path with its own layout; true on success.
  bool save();
  // Replaces `keys` with the section's keys in file order.
  void getItemNames(const ANSIString& section, Vector<ANSIString>& keys) const;

 private:
  ANSIString path_;
  ANSIString section_;
  IniDoc* doc_ = nullptr;
};

}  // namespace zk::qal::osdep
