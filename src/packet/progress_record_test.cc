#include "packet/progress_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "files.h"

namespace ombra {
namespace {

RecordedSource source(const std::string& name, uint32_t crc, uint64_t size, uint64_t not_in) {
  RecordedSource s;
  s.name = name;
  s.size = size;
  s.not_in = not_in;
  s.crc_known = true;
  s.crc = crc;
  return s;
}

// A record of three entries: the group's start, a flush inside a source,
// and the flush after it was consumed, with a quarantine packet counted.
std::string three_entries() {
  ProgressEntry first, second, third;
  first.new_size = 58;
  first.new_crc = 0x1111;
  second.new_size = 4000;
  second.new_crc = 0x2222;
  second.sources = {source("AAAA0001.kll", 11, 900, 900), source("AAAA0002.PKT", 12, 5000, 2100)};
  third.new_size = 7000;
  third.new_crc = 0x3333;
  third.quarantine = {{"AAAA0001.bad", 400, 0x4444}};
  third.sources = {source("AAAA0002.kll", 0xDEADBEEF, 5000, 5000)};
  return encode_record_header() + encode_entry(first) + encode_entry(second) + encode_entry(third);
}

// The bytes of a record, laid out once and for all: a record left by an
// interrupted run must read the same in the next version.
TEST(ProgressRecord, LaidOutByteForByte) {
  const char* hex =
      "4f6d6272612070726f67726573730d0a0200000068e8b27414000000fa85c0a5"
      "3a000000000000001111000000000000000000006c000000886599c5a00f0000"
      "000000002222000000000000020000000c00000041414141303030312e6b6c6c"
      "84030000000000008403000000000000010000000b000000000000000c000000"
      "41414141303030322e504b548813000000000000340800000000000001000000"
      "0c000000000000005c00000033958580581b0000000000003333000001000000"
      "0c00000041414141303030312e62616490010000000000004444000001000000"
      "0c00000041414141303030322e6b6c6c88130000000000008813000000000000"
      "01000000efbeadde00000000";
  std::string expected;
  for (const char* p = hex; *p; p += 2) expected.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  EXPECT_EQ(three_entries(), expected);
}

// A record of the version that knew files by device and inode is not read
// as one of this version's.
TEST(ProgressRecord, TheFirstVersionIsNotRead) {
  std::string first_version = std::string(kRecordSignature) + std::string("\x01\0\0\0", 4) + std::string(20, '\0');
  ProgressState state;
  EXPECT_EQ(read_record(first_version + three_entries().substr(kRecordSignatureSize + 8), &state),
            RecordReading::kDamaged);
}

TEST(ProgressRecord, EntriesAppliedInOrderGiveTheLastWordOnEachFile) {
  ProgressState state;
  const std::string bytes = three_entries();
  ASSERT_EQ(read_record(bytes, &state), RecordReading::kRead);
  EXPECT_EQ(state.new_size, 7000u);
  EXPECT_EQ(state.new_crc, 0x3333u);
  EXPECT_EQ(state.whole_size, bytes.size());
  ASSERT_EQ(state.quarantine.size(), 1u);
  EXPECT_EQ(state.quarantine[0].name, "AAAA0001.bad");
  EXPECT_EQ(state.quarantine[0].size, 400u);
  // The source recorded partly in under its packet name is the same source
  // once consumed under its .kll name: one entry, the later one.
  ASSERT_EQ(state.sources.size(), 2u);
  EXPECT_EQ(state.sources[0].name, "AAAA0001.kll");
  EXPECT_EQ(state.sources[1].name, "AAAA0002.kll");
  EXPECT_EQ(state.sources[1].not_in, 5000u);
  EXPECT_EQ(state.sources[1].crc, 0xDEADBEEFu);
}

TEST(ProgressRecord, AnEntryCutShortOrGarbledEndsTheRecordBeforeIt) {
  const std::string whole = three_entries();
  ProgressEntry last;
  last.new_size = 9999;
  const std::string extra = encode_entry(last);
  ProgressState state;
  // The extra entry has 24 bytes, an 8-byte frame and a 16-byte body, so the cuts at 1, 8, 15 and
  // 22 fall inside the frame, just after it, and twice inside the body.
  for (size_t cut = 1; cut < extra.size(); cut += 7) {
    ASSERT_EQ(read_record(whole + extra.substr(0, cut), &state), RecordReading::kRead) << cut;
    EXPECT_EQ(state.new_size, 7000u) << cut;
    EXPECT_EQ(state.whole_size, whole.size()) << cut;
  }
  std::string garbled = whole + extra;
  // Flips a bit in the body's source count and leaves the length intact, so the checksum has to
  // reject the entry.
  garbled[garbled.size() - 3] ^= 1;
  ASSERT_EQ(read_record(garbled, &state), RecordReading::kRead);
  EXPECT_EQ(state.new_size, 7000u);
}

// A power failure in the middle of an entry's write may leave its frame and
// the start of its body, the rest as it was (the zeros laid out ahead), or a
// sector of it missing: what is left may still decode, and only the
// checksum tells it from what was written.
TEST(ProgressRecord, ATornEntryIsNotRead) {
  const std::string whole = three_entries();
  ProgressEntry last;
  last.new_size = 0x0123456789ull;
  last.sources = {source("AAAA0003.PKT", 13, 0x10000, 0x8000)};
  last.sources[0].replacement = "AAAA0009.PKT";
  const std::string entry = encode_entry(last);
  const size_t not_in_at = entry.size() - 12 - 4 - 8;  // the source's not_in, before its replacement's name
  struct Case {
    const char* what;
    size_t from, to;  // the bytes of the entry that did not reach the disk
  } cases[] = {
      {"the body's last bytes", entry.size() - 5, entry.size()},
      {"the high bytes of the merged size", 8 + 3, 8 + 8},
      {"a sector inside the body", not_in_at, not_in_at + 2},
  };
  for (const Case& c : cases) {
    std::string torn = entry;
    for (size_t i = c.from; i < c.to; ++i) torn[i] = 0;
    ProgressState state;
    ASSERT_EQ(read_record(whole + torn + std::string(64, '\0'), &state), RecordReading::kRead) << c.what;
    EXPECT_EQ(state.new_size, 7000u) << c.what;
    EXPECT_EQ(state.whole_size, whole.size()) << c.what;
    ASSERT_EQ(state.sources.size(), 2u) << c.what;
    EXPECT_EQ(state.sources[1].not_in, 5000u) << c.what;
  }
}

TEST(ProgressRecord, WhatIsOursAndWhatIsNot) {
  const std::string whole = three_entries();
  ProgressState state;
  const size_t signature = kRecordSignatureSize;
  struct Case {
    std::string bytes;
    RecordReading expected;
  } cases[] = {
      {"", RecordReading::kUnwritten},                                 // created, nothing written yet
      {whole.substr(0, signature - 3), RecordReading::kUnwritten},     // a piece of the signature
      {whole.substr(0, signature + 5), RecordReading::kUnwritten},     // a piece of the header
      {whole.substr(0, signature + 3) + "\x7f", RecordReading::kDamaged},  // a header of another version
      {whole.substr(0, signature + 8 + 10), RecordReading::kDamaged},  // no whole entry
      {"Ombra progress\r\r" + whole.substr(signature), RecordReading::kNotOurs},
      {"AREA:FIDO.NEWS", RecordReading::kNotOurs},
      {std::string("\x00\x00", 2), RecordReading::kNotOurs},
  };
  for (const Case& c : cases) EXPECT_EQ(read_record(c.bytes, &state), c.expected) << c.bytes.size();
  std::string bad_header = whole;
  bad_header[signature + 1] ^= 0x40;  // the version, under the header's checksum
  EXPECT_EQ(read_record(bad_header, &state), RecordReading::kDamaged);
}

TEST(ProgressRecord, FileWrittenStartedResumedAfterItsLastWholeEntry) {
  testlib::TempDir dir;
  const std::string path = dir.file("AAAA0001.jnl");
  {
    ProgressRecord record;
    ASSERT_TRUE(record.start(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), -1, 58, 0x5858));
    EXPECT_FALSE(record.synced());
    ProgressEntry e;
    e.new_size = 500;
    e.sources = {source("AAAA0001.PKT", 5, 800, 300)};
    ASSERT_TRUE(record.add_synced(e));
    EXPECT_TRUE(record.synced());
  }
  // A crash while an entry was added leaves part of it.
  ProgressState state;
  std::string bytes = dir.read("AAAA0001.jnl");
  ASSERT_EQ(read_record(bytes, &state), RecordReading::kRead);
  EXPECT_EQ(state.new_size, 500u);
  bytes.resize(state.whole_size);  // the zeros laid out ahead of the entries go too
  ProgressEntry torn;
  torn.new_size = 600;
  dir.write("AAAA0001.jnl", bytes + encode_entry(torn).substr(0, 10));
  ASSERT_EQ(read_record(dir.read("AAAA0001.jnl"), &state), RecordReading::kRead);
  EXPECT_EQ(state.new_size, 500u);
  {
    ProgressRecord record;
    ASSERT_TRUE(record.resume(::open(path.c_str(), O_RDWR), state));
    RecordedSource s = source("AAAA0001.PKT", 5, 800, 300);
    s.replacement = "00000000.PKT";
    ProgressEntry e;
    e.sources = {s};
    ASSERT_TRUE(record.add_synced(e));
  }
  ASSERT_EQ(read_record(dir.read("AAAA0001.jnl"), &state), RecordReading::kRead);
  EXPECT_EQ(state.new_size, 500u);
  ASSERT_EQ(state.sources.size(), 1u);
  EXPECT_EQ(state.sources[0].replacement, "00000000.PKT");
  EXPECT_EQ(state.new_crc, 0u);  // the last entry counting BASE.new said 500 bytes, crc 0
}

TEST(ProgressRecord, FailedWritesAreKept) {
  ProgressRecord record;
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(record.start(fd, -1, 58, 0));
  EXPECT_EQ(record.error(), ENOSPC);
  EXPECT_FALSE(record.add(ProgressEntry{}));
  EXPECT_FALSE(record.sync());
}

}  // namespace
}  // namespace ombra
