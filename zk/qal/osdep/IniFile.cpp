/*
 * Gives typed access to a settings file through an ini document held in memory. The constructor
 * loads the document by way of reload(), and the get, put and remove calls then work on that copy
 * alone. Changes reach the file only through save(), and a reload() before it discards them.
 * Section and key names pass through two helpers that replace empty ones with defaults, and the
 * document's integer results are turned into booleans.
 */
#include "zk/qal/osdep/IniFile.h"

#include <new>

#include "support/IniDoc.h"

namespace zk::qal::osdep {

namespace {

// Made when the library is loaded, as every accessor may need them.
const ANSIString kDefaultSection("Torvane");
const ANSIString kDefaultKey("Default");

// The pointer belongs to the argument or to the constant, so it must not outlive the string passed
// in.
const char* SectionOf(const ANSIString& section) {
  return section.empty() ? kDefaultSection.c_str() : section.c_str();
}
const char* KeyOf(const ANSIString& key) { return key.empty() ? kDefaultKey.c_str() : key.c_str(); }

}  // namespace

IniFile::IniFile(const ANSIString& path, const ANSIString& section) : path_(path), section_(section) {
  reload();
}

IniFile::~IniFile() { IniDoc_Destroy(doc_); }

void IniFile::reload() {
  IniDoc_Destroy(doc_);
  // The member is overwritten at once, so when creation fails it holds null and the destructor
  // does not get the document destroyed above a second time.
  doc_ = IniDoc_Create(0);
  if (doc_ == nullptr) throw std::bad_alloc();
  // The result is not looked at, so a file that could not be read shows only in later gets that
  // return false.
  IniDoc_ReadFromFile(doc_, path_.c_str());
}

bool IniFile::getDouble(const ANSIString& section, const ANSIString& key, double& value) const {
  return IniDoc_GetDouble(doc_, SectionOf(section), KeyOf(key), &value) == 1;
}

bool IniFile::getUInt(const ANSIString& section, const ANSIString& key, uint32_t& value) const {
  return IniDoc_GetUInt(doc_, SectionOf(section), KeyOf(key), &value) == 1;
}

bool IniFile::getInt(const ANSIString& section, const ANSIString& key, int32_t& value) const {
  return IniDoc_GetInt(doc_, SectionOf(section), KeyOf(key), &value) == 1;
}

bool IniFile::getBool(const ANSIString& section, const ANSIString& key, bool& value) const {
  int32_t number = 0;
  // The document reports a flag as an integer, so it goes through a local: on failure the caller's
  // value stays as it was, and any nonzero number counts as true.
  if (IniDoc_GetBool(doc_, SectionOf(section), KeyOf(key), &number) != 1) return false;
  value = number != 0;
  return true;
}

bool IniFile::getString(const ANSIString& section, const ANSIString& key, ANSIString& value) const {
  const char* text = nullptr;
  // The caller's string is assigned only after success, so a default put there beforehand survives
  // a missing item.
  if (IniDoc_GetString(doc_, SectionOf(section), KeyOf(key), &text) != 1) return false;
  value = text;
  return true;
}

bool IniFile::getRawString(const ANSIString& section, const ANSIString& key, ANSIString& value) const {
  const char* text = nullptr;
  if (IniDoc_GetRawString(doc_, SectionOf(section), KeyOf(key), &text) != 1) return false;
  value = text;
  return true;
}

bool IniFile::putDouble(const ANSIString& section, const ANSIString& key, double value) {
  return IniDoc_PutDouble(doc_, SectionOf(section), KeyOf(key), value) == 1;
}

bool IniFile::putUInt(const ANSIString& section, const ANSIString& key, uint32_t value) {
  return IniDoc_PutUInt(doc_, SectionOf(section), KeyOf(key), value) == 1;
}

bool IniFile::putInt(const ANSIString& section, const ANSIString& key, int32_t value) {
  return IniDoc_PutInt(doc_, SectionOf(section), KeyOf(key), value) == 1;
}

bool IniFile::putBool(const ANSIString& section, const ANSIString& key, bool value) {
  return IniDoc_PutBool(doc_, SectionOf(section), KeyOf(key), value ? 1 : 0) == 1;
}

bool IniFile::putRawString(const ANSIString& section, const ANSIString& key, const ANSIString& value) {
  return IniDoc_PutRawString(doc_, SectionOf(section), KeyOf(key), value.c_str()) == 1;
}

bool IniFile::putString(const ANSIString& section, const ANSIString& key, const ANSIString& value) {
  // Only a pointer is passed, so a value with a zero byte inside ends at that byte.
  return IniDoc_PutString(doc_, SectionOf(section), KeyOf(key), value.c_str()) == 1;
}

int32_t IniFile::removeItem(const ANSIString& section, const ANSIString& key) {
  return IniDoc_RemoveItem(doc_, SectionOf(section), KeyOf(key));
}

bool IniFile::itemExists(const ANSIString& section, const ANSIString& key) const {
  return IniDoc_ItemExists(doc_, SectionOf(section), KeyOf(key)) == 1;
}

// Success is 0 for this call, unlike the item calls above, where it is 1.
bool IniFile::save() { return IniDoc_WriteToFile(doc_, path_.c_str()) == 0; }

void IniFile::getItemNames(const ANSIString& section, Vector<ANSIString>& keys) const {
  // The result is emptied before the section name is read, so `section` must not be an element of
  // `keys`.
  keys.clear();
  const char* name = SectionOf(section);
  const int32_t count = IniDoc_GetNumberOfItems(doc_, name);
  keys.reserve(static_cast<uint32_t>(count));
  // Items are numbered from 1, so the last one is `count` itself.
  for (int32_t n = 1; n <= count; ++n) {
    const char* key = nullptr;
    // An item whose name cannot be had is skipped, so the result may be shorter than `count`.
    if (IniDoc_GetNthItemName(doc_, name, n, &key) == 1) keys.push_back(ANSIString(key));
  }
}

}  // namespace zk::qal::osdep
