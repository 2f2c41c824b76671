#pragma once
// The operations whose allocation sites the test-point test fires in turn.
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/HResult.h"

namespace cfxtest {

// An operation with one or more allocation sites, summarised as text after a
// normal run and after a run in which one of its sites failed. Where sites of
// one operation fail differently, `otherFailure` is the second outcome.
struct TestPointSite {
  const char* name;
  std::function<std::string()> run;
  std::string normal, failed;
  std::string otherFailure = {};
};

inline std::string HexResult(HRESULT result) {
  std::ostringstream text;
  text << std::hex << static_cast<uint32_t>(result);
  return text.str();
}

inline std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  std::string narrow;
  for (; *text != L'\0'; ++text) narrow += static_cast<char>(*text);
  return narrow;
}

// The sites of the streams, values and query records.
std::vector<TestPointSite> StreamAndValueSites();
// The sites of the observer manager's requests and the handle wrapper.
std::vector<TestPointSite> ObserverSites();
// The sites of change records and change lists.
std::vector<TestPointSite> ChangeListSites();

}  // namespace cfxtest
