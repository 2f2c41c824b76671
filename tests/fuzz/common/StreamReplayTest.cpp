// Replays the seed corpora of the object-buffer and change-list readers and
// every input a fuzz run found, then feeds each reader mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/common/ChangeListCase.h"
#include "tests/fuzz/common/StreamCases.h"

namespace {

struct Reader {
  const char* name;
  cfxfuzz::Case run;
};

const Reader kReaders[] = {
    {"value-stream", cfxfuzz::RunValueStreamCase},
    {"query-stream", cfxfuzz::RunQueryStreamCase},
    {"meta-attribute", cfxfuzz::RunMetaAttributeCase},
    {"change-list", cfxfuzz::RunChangeListCase},
};

TEST(StreamReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  for (const Reader& reader : kReaders) cfxfuzz::ReplayAll(CFX_FUZZ_DIR, reader.name, reader.run);
}

TEST(StreamReplay, MutatedSeedsKeepTheInvariants) {
  for (const Reader& reader : kReaders) cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, reader.name, reader.run);
}

}  // namespace
