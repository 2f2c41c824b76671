// An implementation library for the runtime loader, built in variants:
//   TEST_LIBRARY       its number, carried in every answer
//   TEST_ENTRIES       3: all three entries; 1: cfxGetConfiguration2 only
//   TEST_NO_ANSWER     its entries answer S_OK and hand out nothing
//   TEST_UNLOADABLE    refers to a function nothing defines: it never loads
#include "tests/source/Servers/Stub/TestAnswer.h"

#include "support/HResult.h"

class IcfxStorage;
class IcfxConfiguration;

#if TEST_UNLOADABLE
extern "C" int cfxtestDefinedNowhere();
extern "C" int cfxtestUnloadable() { return cfxtestDefinedNowhere(); }
#endif

namespace {

// One set per thread: threads calling at once each read back their own call.
thread_local TestAnswer g_answers[3] = {{TEST_LIBRARY, kTestEntryGet, nullptr, {}},
                           {TEST_LIBRARY, kTestEntryOpen, nullptr, {}},
                           {TEST_LIBRARY, kTestEntryCreate, nullptr, {}}};

template <typename Result>
HRESULT Answer(int entry, cfxStartupOptions* options, Result** result) {
  TestAnswer& answer = g_answers[entry - 1];
  answer.options = options;
  answer.seen = options != nullptr ? *options : cfxStartupOptions{};
  if (result == nullptr) return E_POINTER;
  *result = TEST_NO_ANSWER ? nullptr : reinterpret_cast<Result*>(&answer);
  return S_OK;
}

}  // namespace

extern "C" HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result) {
  return Answer(kTestEntryGet, options, result);
}

#if TEST_ENTRIES == 3
extern "C" HRESULT cfxOpenStorage2(cfxStartupOptions* options, IcfxStorage** result) {
  return Answer(kTestEntryOpen, options, result);
}

extern "C" HRESULT cfxCreateStorage2(cfxStartupOptions* options, IcfxStorage** result) {
  return Answer(kTestEntryCreate, options, result);
}
#endif
