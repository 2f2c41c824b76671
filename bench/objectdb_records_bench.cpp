// 100000 records of a small persistent class written and read through the object
// layer (member chain, typed members, block cache of a file stream), beside raw
// pwrite/pread of the same bytes, encoded by hand. The ratio of the two is the
// object layer's cost over the system calls that a bare engine would make.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "objectdb/file/OrbByteOrder.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {

constexpr int32_t kRecords = 100000;
constexpr uint32_t kSlot = 16;  // flags 2, version 4, two Longs: 14 bytes in 8-byte units
constexpr uint32_t kFirstMark = 256;

class Point : public COrbPersist {
 public:
  int32_t getClassID() const override { return 0x50; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  int32_t x = 0;
  int32_t y = 0;
};

COrbRecordMember* Point::FMembers = [] {
  COrbMember* x = COrbMember::GetByDataType(kOrbLongDataType, OrbOffsetOf(Point, x), 0x5AC07820, "X");
  x->setNext(COrbMember::GetByDataType(kOrbLongDataType, OrbOffsetOf(Point, y), 0x5AC07920, "Y"));
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(x, nullptr), 0x50);
}();

std::string BenchFile() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/objectdb_records.cfx";
}

uint32_t MarkOf(int32_t i) { return kFirstMark + uint32_t(i) * kSlot; }

void BM_RecordsThroughObjects(benchmark::State& state) {
  const std::string path = BenchFile();
  ::unlink(path.c_str());
  COrbFileStream stream;
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  stream.create();
  stream.open(kOrbPermReadWrite);
  stream.setLength(MarkOf(kRecords), true);
  const bool reading = state.range(0) != 0;
  int64_t sum = 0;
  for (auto _ : state) {
    for (int32_t i = 0; i < kRecords; ++i) {
      TOrbSwizzler<Point> point(new Point);
      point->setMark(MarkOf(i));
      if (reading) {
        stream.readObject(point, kOrbObjectTag);
        sum += point->x;
      } else {
        point->x = i;
        point->y = -i;
        stream.writeObject(point, kOrbObjectTag);
      }
    }
    if (!reading) stream.flush(false);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
  stream.close();
  ::unlink(path.c_str());
}

void BM_RecordsRaw(benchmark::State& state) {
  const std::string path = BenchFile();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, MarkOf(kRecords)) != 0) std::abort();
  const bool reading = state.range(0) != 0;
  int64_t sum = 0;
  unsigned char record[14];
  for (auto _ : state) {
    for (int32_t i = 0; i < kRecords; ++i) {
      if (reading) {
        if (::pread(fd, record, sizeof record, MarkOf(i)) != sizeof record) std::abort();
        sum += int32_t(OrbGetBE32(record + 6));
      } else {
        OrbPutBE16(record, 0xC020);
        OrbPutBE32(record + 2, 1);
        OrbPutBE32(record + 6, uint32_t(i));
        OrbPutBE32(record + 10, uint32_t(-i));
        if (::pwrite(fd, record, sizeof record, MarkOf(i)) != sizeof record) std::abort();
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace

// Argument: 0 write, 1 read.
BENCHMARK(BM_RecordsThroughObjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
