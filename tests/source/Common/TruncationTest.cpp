// Every valid buffer of the object-buffer readers (a value of every type, query
// records, meta-attributes) cut at every byte: each read fails with E_FAIL,
// reads nothing beyond the cut (each cut is a heap block of exactly that size,
// so the address sanitizer sees any overrun), leaves the position at or before
// the cut, allocates nothing past the cut and leaves a record whose clearing
// frees exactly what was read (the leak sanitizer sees the rest).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxMetaAttributeImpl.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxQuery.h"
#include "source/Common/cfxValueFunctions.h"
#include "tests/source/Common/StreamBytes.h"
#include "tests/source/Common/ValueSamples.h"

namespace {

using cfxtest::Bytes;

// The first `cut` bytes in a block of their own.
struct Cut {
  Cut(const std::vector<unsigned char>& bytes, size_t cut)
      : block(new unsigned char[cut == 0 ? 1 : cut]), stream(static_cast<uint32_t>(cut), block.get()) {
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut), block.get());
  }
  std::unique_ptr<unsigned char[]> block;
  CcfxInputStream stream;
};

// A counted payload that failed to read holds no block and a count of 0.
void ExpectEmptyPayload(const cfxValue& value) {
  const cfxValue::Payload& p = value.payload;
  if (value.type == cfxStringType) {
    EXPECT_EQ(p.string, nullptr);
  } else if (value.type >= cfxBlobType && value.type <= cfxGuidArrayType) {
    EXPECT_EQ(p.blob.count, 0u);
    EXPECT_EQ(p.blob.items, nullptr);
  }
}

TEST(Truncation, EveryValueCutAtEveryByteFailsCleanly) {
  for (const auto& sample : cfxtest::ValueSamples()) {
    SCOPED_TRACE(sample.name);
    const auto bytes = Bytes(sample.hex);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      Cut in(bytes, cut);
      CcfxValue value(L"replaced");
      EXPECT_EQ(value.Load(&in.stream), E_FAIL);
      EXPECT_LE(in.stream.Position(), cut);
      EXPECT_EQ(value.type, cut == 0 ? cfxStringType : sample.value.type);
      if (cut == 0) {
        EXPECT_EQ(value.payload.string, nullptr);  // cleared before the read
      } else {
        ExpectEmptyPayload(value);
      }
      cfxValue copy{};
      EXPECT_EQ(cfxCopyValue(&value, &copy), S_OK);
      cfxClearValue(&copy);
    }
  }
}

// Several values in one buffer: the values before the cut read whole, the one
// it falls into fails.
TEST(Truncation, ValuesInSequenceReadUpToTheCut) {
  std::string all;
  std::vector<size_t> ends;
  const auto samples = cfxtest::ValueSamples();
  for (const auto& sample : samples) {
    all += sample.hex;
    ends.push_back(Bytes(all).size());
  }
  const auto bytes = Bytes(all);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Cut in(bytes, cut);
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    for (size_t i = 0; i < whole; ++i) {
      CcfxValue value;
      ASSERT_EQ(value.Load(&in.stream), S_OK);
      EXPECT_EQ(value.type, samples[i].value.type);
    }
    EXPECT_EQ(in.stream.Position(), whole == 0 ? 0 : ends[whole - 1]);
    CcfxValue failing;
    EXPECT_EQ(failing.Load(&in.stream), E_FAIL);
    EXPECT_LE(in.stream.Position(), cut);
  }
}

TEST(Truncation, EveryQueryCutAtEveryByteFailsCleanly) {
  const std::string guid = cfxtest::kSampleGuidHex;
  struct Buffer {
    const char* name;
    std::string hex;
    uint32_t terms;
  };
  const Buffer buffers[] = {
      {"every kind of term",
       "01000000" + guid + "01000000 01000000 07000000" + "01000000 01 ffffffff" + "02000000 02 07000000" +
           "03000000 03 000000000000e03f" + "05000400 04 01000000 02000000 61006200" +
           "06000000 04 00000000 01000000 6300" + "07000000 06" + guid + "08000000 07",
       7},
      {"no terms", "01000000" + guid + "00000000 00000000 00000000", 0},
  };
  for (const Buffer& buffer : buffers) {
    SCOPED_TRACE(buffer.name);
    const auto bytes = Bytes(buffer.hex);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      Cut in(bytes, cut);
      cfxQuery query{};
      EXPECT_EQ(cfxMarshalQueryFromStream(&in.stream, &query), E_FAIL);
      EXPECT_LE(in.stream.Position(), cut);
      EXPECT_LT(query.termCount, buffer.terms == 0 ? 1 : buffer.terms);
      EXPECT_EQ(query.termCount == 0, query.terms == nullptr);
      wchar_t* text = nullptr;
      EXPECT_EQ(cfxConvertQueryToString(&query, &text), S_OK);
      cfxFree(text);
      EXPECT_EQ(cfxClearQuery(&query), S_OK);
    }
  }
}

TEST(Truncation, EveryMetaAttributeCutAtEveryByteFailsCleanly) {
  const auto bytes = Bytes("05000400 03000000 4e006d00 0400 04000000 ffffffff");
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Cut in(bytes, cut);
    auto* meta = new CcfxMetaAttributeImpl;
    meta->AddRef();
    EXPECT_EQ(meta->Load(&in.stream), E_FAIL);
    EXPECT_LE(in.stream.Position(), cut);
    cfxAttributeID id = 7;
    EXPECT_EQ(meta->GetID(&id), S_OK);
    EXPECT_EQ(id, 0u);  // only a whole record changes the ID
    meta->Release();
  }
}

}  // namespace
