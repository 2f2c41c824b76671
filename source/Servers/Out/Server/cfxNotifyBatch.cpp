/*
 * Turns a batch of queued notifications into the messages to send, merging where the parts allow
 * it. The plan first reads the header of each nestable part, then gathers the part numbers each
 * reader is to get, and then groups readers whose numbers are identical. Each such group's parts
 * are cut into runs, and a run becomes either one part's own bytes or a new list nesting them all.
 * Unmerged messages point into the batch, so it must stay unchanged while they are in use.
 */
#include "source/Servers/Out/Server/cfxNotifyBatch.h"

#include <cstring>
#include <map>
#include <optional>

#include "source/Common/CcfxChange.h"

namespace {

// The fields of a list's stream form a merge needs: the cookie and where the
// group name and the source record lie (u32 version, u32 cookie, string group,
// u32 kind, 16-byte ID, string name; a string is a u32 count of UTF-16 units).
struct Header {
  uint32_t cookie = 0;
  size_t groupAt = 8;
  size_t groupEnd = 0;
  size_t sourceEnd = 0;
  // The 4-byte count alone means an empty name. A two-character group has its count at 8, its text
  // at 12 and groupEnd at 16, which is above 12.
  bool grouped() const noexcept { return groupEnd > groupAt + 4; }
};

uint32_t U32At(const std::vector<unsigned char>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

void PutU32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The end of the string at `at`, or nothing when it runs past the bytes.
std::optional<size_t> StringEnd(const std::vector<unsigned char>& bytes, size_t at) {
  if (bytes.size() < at + 4) return std::nullopt;
  // Reckoned in 64 bits because the count comes from the data: doubling 0xFFFFFFFF in 32 bits
  // would wrap and could pass the bounds check.
  const uint64_t end = at + 4 + 2 * uint64_t{U32At(bytes, at)};
  if (end > bytes.size()) return std::nullopt;
  return static_cast<size_t>(end);
}

std::optional<Header> ReadHeader(const std::vector<unsigned char>& bytes) {
  // Any other version gives no header, and a part without one is sent alone, as it stands.
  if (bytes.size() < 8 || U32At(bytes, 0) != 1) return std::nullopt;
  Header header;
  header.cookie = U32At(bytes, 4);
  const auto group = StringEnd(bytes, header.groupAt);
  if (!group) return std::nullopt;
  header.groupEnd = *group;
  // Steps over the kind (4 bytes) and the ID (16) to the source's name.
  const auto source = StringEnd(bytes, header.groupEnd + 4 + 16);
  if (!source) return std::nullopt;
  header.sourceEnd = *source;
  return header;
}

// Compares the count and the text byte for byte. Cookies are left out, since changes of one group
// carry different numbers.
bool SameGroup(const std::vector<unsigned char>& a, const Header& ha, const std::vector<unsigned char>& b,
               const Header& hb) {
  const size_t size = ha.groupEnd - ha.groupAt;
  return size == hb.groupEnd - hb.groupAt && std::memcmp(a.data() + ha.groupAt, b.data() + hb.groupAt, size) == 0;
}

// One run of parts that merge: the first part's source record, the group of
// the grouped part (its last change number), each part nested in order.
std::vector<unsigned char> Merge(const std::deque<CcfxRpcNotification>& batch, const std::vector<size_t>& run,
                                 const std::vector<std::optional<Header>>& headers) {
  const std::vector<unsigned char>& first = batch[run.front()].data;
  const Header& firstHeader = *headers[run.front()];
  const std::vector<unsigned char>* grouped = &first;
  const Header* groupedHeader = &firstHeader;
  // The five extra words are the four empty blocks and the count of composites.
  size_t size = firstHeader.sourceEnd + 5 * 4;
  for (const size_t part : run) {
    size += 4 + batch[part].data.size();
    // Parts are in queue order, so the last grouped one wins and its cookie goes into the merged
    // header.
    if (headers[part]->grouped()) {
      grouped = &batch[part].data;
      groupedHeader = &*headers[part];
    }
  }
  std::vector<unsigned char> out;
  out.reserve(size);
  PutU32(out, 1);
  PutU32(out, groupedHeader->grouped() ? groupedHeader->cookie : 0);
  out.insert(out.end(), grouped->begin() + static_cast<std::ptrdiff_t>(groupedHeader->groupAt),
             grouped->begin() + static_cast<std::ptrdiff_t>(groupedHeader->groupEnd));
  // From the end of the first part's group to the end of its source name: kind, ID and name.
  out.insert(out.end(), first.begin() + static_cast<std::ptrdiff_t>(firstHeader.groupEnd),
             first.begin() + static_cast<std::ptrdiff_t>(firstHeader.sourceEnd));
  for (int block = 0; block < 4; ++block) PutU32(out, 0);  // adds, add-children, modifies, removes
  PutU32(out, static_cast<uint32_t>(run.size()));
  for (const size_t part : run) {
    PutU32(out, kCfxCompositeChange);
    out.insert(out.end(), batch[part].data.begin(), batch[part].data.end());
  }
  return out;
}

}  // namespace

std::vector<CcfxNotifyMessage> cfxPlanNotifyMessages(const std::deque<CcfxRpcNotification>& batch,
                                                     CfxReaderKind kind) {
  // Kept index for index with the batch and not resized after this loop, so the pointers the runs
  // hold into it stay valid.
  std::vector<std::optional<Header>> headers;
  headers.reserve(batch.size());
  for (const CcfxRpcNotification& notification : batch)
    headers.push_back(notification.nestable ? ReadHeader(notification.data) : std::nullopt);
  // Readers by the notifications they are to get.
  std::map<CfxReaderId, std::vector<size_t>> partsOf;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].data.empty()) continue;
    const CcfxRpcReaders& readers = batch[i].readers;
    for (const CfxReaderId& reader : kind == CfxReaderKind::kLocal ? readers.local : readers.remote)
      partsOf[reader].push_back(i);
  }
  // With A and B getting parts {0, 1} and C getting {1}, this holds {0, 1} for A and B, and {1}
  // for C. A reader is in one entry only, so the order of the entries cannot disturb its queue
  // order.
  std::map<std::vector<size_t>, std::vector<CfxReaderId>> shares;
  for (auto& [reader, parts] : partsOf) shares[parts].push_back(reader);

  std::vector<CcfxNotifyMessage> messages;
  for (auto& [parts, targets] : shares) {
    std::vector<size_t> run;
    size_t runSize = 0;
    const Header* runGroup = nullptr;  // the run's grouped part, if any
    const std::vector<unsigned char>* runGroupBytes = nullptr;
    const auto flush = [&] {
      if (run.empty()) return;
      CcfxNotifyMessage& message = messages.emplace_back();
      if (run.size() == 1)
        message.single = &batch[run.front()].data;
      else
        message.merged = Merge(batch, run, headers);
      // Copied, not moved: one set of readers may need several messages.
      message.targets = targets;
      message.queued = batch[run.front()].queued;
      run.clear();
      runSize = 0;
      runGroup = nullptr;
      runGroupBytes = nullptr;
    };
    for (const size_t part : parts) {
      const std::vector<unsigned char>& bytes = batch[part].data;
      const std::optional<Header>& header = headers[part];
      // Checking the run's first part is enough, as later ones join only with a header. A 2 MiB
      // part after 3 MiB would make 5, above the 4 MiB limit, and starts a new run. Ungrouped
      // parts fit beside any group. An oversized part meeting an empty run simply begins it, and
      // the next part then flushes it.
      const bool joins = !run.empty() && header && headers[run.front()] &&
                         runSize + bytes.size() <= kCfxMaxMergedMessage &&
                         (!header->grouped() || runGroup == nullptr ||
                          SameGroup(*runGroupBytes, *runGroup, bytes, *header));
      if (!joins) flush();
      run.push_back(part);
      runSize += bytes.size();
      if (header && header->grouped()) {
        runGroup = &*header;
        runGroupBytes = &bytes;
      }
    }
    // The last run has no following part to push it out.
    flush();
  }
  return messages;
}
