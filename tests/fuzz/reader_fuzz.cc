// The message reader over arbitrary packet data, driven as the merge loop
// drives it, through a small master buffer and index so that loads fill,
// messages are given back and oversized ones copied straight.
//
// Input: one configuration byte, then the data the stream holds.
//   bits 0-1  master buffer size: 256, 1024, 4096 or 70000 bytes
//   bits 2-3  index capacity: 1, 2, 3 or 100
//   bit 4     area filter on (TEST, ECHO and a tag of 511 A's listed)
//   bits 5-7  a well-formed netmail message placed before the data, sized so
//             that the data begins near the end of the stream's first
//             32 KiB read
//
// Checked: the reader meets exactly the messages that the reference scan
// finds, each with the fate the rules give it; every indexed message lies in
// the buffer, the entries of a load lie back to back from 0, and the bytes of
// each equal the data at its header offset; messages_in counts every message
// met once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "fuzz_support.h"
#include "packet/reader.h"
#include "platform/input_file.h"
#include "reader_parts.h"

namespace {

using fuzzkit::Fate;
using fuzzkit::RefMessage;

constexpr uint32_t kMasterSizes[4] = {256, 1024, 4096, 70000};
constexpr uint32_t kCapacities[4] = {1, 2, 3, 100};
constexpr size_t kLeadLengths[8] = {0, 32768 - 1, 32768 - 17, 32768 - 33, 32768 - 34, 32768 - 35, 32768 - 38, 65536 - 20};

std::string lead_message(size_t length) {
  std::string m(34, '\0');
  m[0] = 2;
  std::memcpy(&m[14], "01 Jan 99  10:00:00", 19);
  m += std::string("a\0b\0c\0", 6);
  m += std::string(length - m.size() - 1, 'x');
  m.push_back('\0');
  return m;
}

struct Seen {
  size_t offset;
  size_t length;
  Fate fate;
};

struct Harness {
  const std::string& data;
  ombra::testkit::ReaderParts& parts;
  int32_t buffer_limit;  // the load is flushed once it reaches this
  std::vector<Seen> seen;
  std::vector<size_t> load_offsets;  // header offsets of the indexed entries

  // Checks the load against the data and empties it, as a flush would.
  void flush() {
    ombra::MessageIndex& index = parts.index;
    FUZZ_CHECK(index.count == load_offsets.size());
    uint32_t expected_start = 0;
    for (uint32_t i = 0; i < index.count; ++i) {
      const ombra::IndexEntry& e = index.entries[i];
      FUZZ_CHECK(e.start == expected_start);
      FUZZ_CHECK(e.length >= 38);
      FUZZ_CHECK(static_cast<uint64_t>(e.start) + e.length <= parts.buffer_size);
      FUZZ_CHECK(load_offsets[i] + e.length <= data.size());
      FUZZ_CHECK(std::memcmp(parts.buffer + e.start, data.data() + load_offsets[i], e.length) == 0);
      FUZZ_CHECK(e.area >= e.start + 34 && e.area < e.start + e.length);
      FUZZ_CHECK(e.subject >= e.start + 34 && e.subject < e.start + e.length);
      expected_start = e.start + e.length;
    }
    std::memset(index.entries, 0, sizeof(ombra::IndexEntry) * index.capacity);
    index.count = 0;
    load_offsets.clear();
  }

  // Reads `length` bytes of the stream from `offset` and compares them with
  // the data, as a straight copy does.
  void copy_back(ombra::InputFile& stream, uint64_t offset, uint64_t length) {
    FUZZ_CHECK(offset + length <= data.size());
    FUZZ_CHECK(stream.seek(offset));
    std::vector<unsigned char> buf(static_cast<size_t>(length));
    FUZZ_CHECK(stream.read(buf.data(), buf.size()) == buf.size());
    FUZZ_CHECK(std::memcmp(buf.data(), data.data() + offset, buf.size()) == 0);
  }

  void drive(ombra::InputFile& stream) {
    ombra::MessageIndex& index = parts.index;
    size_t steps = 0;
    while (!stream.eof()) {
      FUZZ_CHECK(++steps < 4 * data.size() + 16);  // every pass makes progress
      uint32_t position = 0;
      if (index.count > 0) position = index.entries[index.count - 1].start + index.entries[index.count - 1].length;
      if (index.count >= index.capacity || static_cast<int32_t>(position) >= buffer_limit) {
        flush();
        continue;
      }
      const uint32_t in_before = parts.messages_in;
      ombra::ReadResult r = ombra::read_message(parts.reader(), stream, position);
      switch (r.outcome) {
        case ombra::ReadOutcome::kEnd:
          FUZZ_CHECK(parts.messages_in == in_before);
          FUZZ_CHECK(stream.eof());
          break;
        case ombra::ReadOutcome::kIndexed:
          FUZZ_CHECK(index.count > 0);
          load_offsets.push_back(static_cast<size_t>(r.header_offset));
          seen.push_back({static_cast<size_t>(r.header_offset), static_cast<size_t>(r.length), Fate::kKept});
          break;
        case ombra::ReadOutcome::kGiveBack:
          FUZZ_CHECK(parts.messages_in == in_before);
          FUZZ_CHECK(index.count > 0);
          FUZZ_CHECK(stream.position() == r.header_offset);
          flush();
          break;
        case ombra::ReadOutcome::kTooLarge:
          FUZZ_CHECK(index.count == 0);
          FUZZ_CHECK(r.length > parts.buffer_size);
          copy_back(stream, r.header_offset, r.length);
          seen.push_back({static_cast<size_t>(r.header_offset), static_cast<size_t>(r.length), Fate::kKept});
          break;
        case ombra::ReadOutcome::kQuarantine:
          FUZZ_CHECK(r.reason != nullptr);
          if (r.buffered) {
            FUZZ_CHECK(position + r.length <= parts.buffer_size);
            FUZZ_CHECK(r.header_offset + r.length <= data.size());
            FUZZ_CHECK(std::memcmp(parts.buffer + position, data.data() + r.header_offset, r.length) == 0);
          } else {
            copy_back(stream, r.header_offset, r.length);
          }
          seen.push_back({static_cast<size_t>(r.header_offset), static_cast<size_t>(r.length), Fate::kQuarantined});
          break;
        case ombra::ReadOutcome::kDropped:
          seen.push_back({static_cast<size_t>(r.header_offset), static_cast<size_t>(r.length),
                          stream.eof() && r.length == 0 ? Fate::kTruncated : Fate::kFiltered});
          break;
      }
      if (r.outcome != ombra::ReadOutcome::kEnd && r.outcome != ombra::ReadOutcome::kGiveBack)
        FUZZ_CHECK(parts.messages_in == in_before + 1);
    }
    flush();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const uint8_t config = input[0];
  const size_t lead = kLeadLengths[config >> 5];
  std::string data = lead ? lead_message(lead) : std::string();
  data.append(reinterpret_cast<const char*>(input + 1), size - 1);

  ombra::testkit::ReaderParts parts;

  const uint32_t master_size = kMasterSizes[config & 3];
  std::unique_ptr<unsigned char[]> master(new unsigned char[master_size]());
  parts.buffer = master.get();
  parts.buffer_size = master_size;
  const int32_t buffer_limit = static_cast<int32_t>(master_size - master_size / 4);
  const uint32_t capacity = kCapacities[(config >> 2) & 3];
  std::unique_ptr<ombra::IndexEntry[]> entries(new ombra::IndexEntry[capacity]());
  parts.index.entries = entries.get();
  parts.index.capacity = capacity;

  std::set<uint32_t> listed;
  std::vector<uint32_t> hashes;
  if (config & 0x10) {
    for (const std::string& tag : {std::string("TEST"), std::string("ECHO"), std::string(511, 'A')}) {
      listed.insert(fuzzkit::reference_crc(tag));
      hashes.push_back(ombra::tag_hash(tag.c_str()));
    }
    parts.areas.hashes = hashes.data();
    parts.areas.count = static_cast<uint32_t>(hashes.size());
    parts.areas.sorted.assign(listed.begin(), listed.end());
  }

  int fd = memfd_create("packet", MFD_CLOEXEC);
  if (fd < 0) fuzzkit::fail("memfd_create");
  if (!data.empty() && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    fuzzkit::fail("memfd write");
  lseek(fd, 0, SEEK_SET);
  ombra::InputFile stream;
  stream.attach(ombra::posix_file_system(), fd, nullptr);

  Harness h{data, parts, buffer_limit, {}, {}};
  h.drive(stream);

  const std::vector<RefMessage> ref =
      fuzzkit::reference_scan(reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0, listed);
  FUZZ_CHECK(h.seen.size() == ref.size());
  FUZZ_CHECK(parts.messages_in == ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    FUZZ_CHECK(h.seen[i].offset == ref[i].offset);
    FUZZ_CHECK(h.seen[i].fate == ref[i].fate);
    if (ref[i].fate != Fate::kTruncated) FUZZ_CHECK(h.seen[i].length == ref[i].length);
  }
  return 0;
}
