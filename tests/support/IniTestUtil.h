#pragma once
// Small helpers shared by the ini-library tests.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "support/IniDoc.h"
#include "tests/common/TestFiles.h"

namespace initest {

struct DocDeleter {
  void operator()(IniDoc* doc) const { IniDoc_Destroy(doc); }
};
using Doc = std::unique_ptr<IniDoc, DocDeleter>;

inline Doc NewDoc() { return Doc(IniDoc_Create(0)); }

using cfxtest::PathOf;
using cfxtest::ReadBytes;
using cfxtest::WriteBytes;

// Reads `bytes` as a file into `doc`; the read's result.
inline int32_t ReadText(IniDoc* doc, const std::string& bytes, const std::string& name = "in.ini") {
  const std::string path = PathOf(name);
  WriteBytes(path, bytes);
  return IniDoc_ReadFromFile(doc, path.c_str());
}

// The document as written to a file (empty text when the write fails).
inline std::string Written(IniDoc* doc, const std::string& name = "out.ini") {
  const std::string path = PathOf(name);
  if (IniDoc_WriteToFile(doc, path.c_str()) != 0) return std::string();
  return ReadBytes(path);
}

// "section|key=value|..." listing of the whole document, for compact comparisons.
inline std::string Dump(IniDoc* doc) {
  std::string out;
  const char* name = nullptr;
  for (int32_t s = 1; IniDoc_GetNthSectionName(doc, s, &name) == 1; ++s) {
    const std::string section = name;
    out += "[" + section + "]";
    const char* key = nullptr;
    const char* value = nullptr;
    for (int32_t i = 1; IniDoc_GetNthItemName(doc, section.c_str(), i, &key) == 1; ++i) {
      IniDoc_GetNthItemValue(doc, section.c_str(), i, &value);
      out += std::string(key) + "=" + value + ";";
    }
  }
  return out;
}

}  // namespace initest
