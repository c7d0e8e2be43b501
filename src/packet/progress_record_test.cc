/*
 * Checks the progress record at two levels: its bytes in memory, through the encoders and
 * read_record, and a real file taken through start, add, sync and resume. Most of the in-memory
 * cases begin with the 356 bytes of three_entries() and cut, extend or alter them, so a change to
 * that helper also changes the expected hex and sizes. The file test has to run its steps in
 * order, as each stage reads what the one before left on disk.
 */
#include "packet/progress_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "files.h"

namespace ombra {
namespace {

// The device and change time are fixed because they end up in the byte-for-byte comparison; values
// taken from a real file would differ between runs.
RecordedSource source(const std::string& name, uint64_t inode, uint64_t size, uint64_t not_in) {
  RecordedSource s;
  s.name = name;
  s.identity.device = 7;
  s.identity.inode = inode;
  s.identity.change_seconds = 1700000000;
  s.identity.change_nanoseconds = 123;
  s.identity.size = size;
  s.not_in = not_in;
  return s;
}

// A record of three entries: the group's start, a flush inside a source,
// and the flush after it was consumed, with a quarantine packet counted.
std::string three_entries() {
  ProgressEntry first, second, third;
  first.new_size = 58;
  second.new_size = 4000;
  // The first source is wholly in (900 of 900), the second up to offset 2100 of 5000. The third
  // entry names the second again with the same inode but another extension, which exercises
  // matching by stem.
  second.sources = {source("AAAA0001.kll", 11, 900, 900), source("AAAA0002.PKT", 12, 5000, 2100)};
  third.new_size = 7000;
  third.quarantine = {{"AAAA0001.bad", 7, 31, 400}};
  third.sources = {source("AAAA0002.kll", 12, 5000, 5000)};
  return encode_record_header(7, 99) + encode_entry(first) + encode_entry(second) + encode_entry(third);
}

// The bytes of a record, as runs before this one wrote it: a record left by
// an interrupted run must still read the same.
TEST(ProgressRecord, LaidOutByteForByteAsBefore) {
  const char* hex =
      "4f6d6272612070726f67726573730d0a01000000070000000000000063000000"
      "000000001900d03610000000654bef163a000000000000000000000000000000"
      "980000005364cee6a00f00000000000000000000020000000c00000041414141"
      "303030312e6b6c6c07000000000000000b0000000000000000f1536500000000"
      "7b0000000000000084030000000000008403000000000000000000000c000000"
      "41414141303030322e504b5407000000000000000c0000000000000000f15365"
      "000000007b000000000000008813000000000000340800000000000000000000"
      "7c000000ffded1ee581b000000000000010000000c0000004141414130303031"
      "2e62616407000000000000001f00000000000000900100000000000001000000"
      "0c00000041414141303030322e6b6c6c07000000000000000c00000000000000"
      "00f15365000000007b0000000000000088130000000000008813000000000000"
      "00000000";
  std::string expected;
  // Two hex digits make one byte, so the string must have an even number of digits or the loop
  // would step over its end.
  for (const char* p = hex; *p; p += 2) expected.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  EXPECT_EQ(three_entries(), expected);
}

TEST(ProgressRecord, EntriesAppliedInOrderGiveTheLastWordOnEachFile) {
  ProgressState state;
  const std::string bytes = three_entries();
  ASSERT_EQ(read_record(bytes, &state), RecordReading::kRead);
  EXPECT_EQ(state.new_device, 7u);
  EXPECT_EQ(state.new_inode, 99u);
  EXPECT_EQ(state.new_size, 7000u);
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
  EXPECT_EQ(state.sources[1].identity.change_nanoseconds, 123);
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

TEST(ProgressRecord, WhatIsOursAndWhatIsNot) {
  const std::string whole = three_entries();
  ProgressState state;
  const size_t signature = kRecordSignatureSize;
  // A mismatch within the signature gives kNotOurs, even in its last byte; a shortened but
  // matching start gives kDamaged. The header ends at signature + 24, so the fourth case keeps a
  // frame and two bytes of body.
  struct Case {
    std::string bytes;
    RecordReading expected;
  } cases[] = {
      {"", RecordReading::kDamaged},                                  // created, nothing written yet
      {whole.substr(0, signature - 3), RecordReading::kDamaged},      // a piece of the signature
      {whole.substr(0, signature + 5), RecordReading::kDamaged},      // a piece of the header
      {whole.substr(0, signature + 24 + 10), RecordReading::kDamaged},  // no whole entry
      {"Ombra progress\r\r" + whole.substr(signature), RecordReading::kNotOurs},
      {"AREA:FIDO.NEWS", RecordReading::kNotOurs},
      {std::string("\x00\x00", 2), RecordReading::kNotOurs},
  };
  for (const Case& c : cases) EXPECT_EQ(read_record(c.bytes, &state), c.expected) << c.bytes.size();
  std::string bad_header = whole;
  // Offset 6 lies past the 4-byte version, so signature and version still match and the checksum
  // alone can tell.
  bad_header[signature + 6] ^= 0x40;  // BASE.new's identity, under the header's checksum
  EXPECT_EQ(read_record(bad_header, &state), RecordReading::kDamaged);
}

TEST(ProgressRecord, FileWrittenStartedResumedAfterItsLastWholeEntry) {
  testlib::TempDir dir;
  const std::string path = dir.file("AAAA0001.jnl");
  FileIdentity merged;
  merged.device = 3;
  merged.inode = 44;
  {
    ProgressRecord record;
    ASSERT_TRUE(record.start(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), merged, 58));
    // start has written the first entry but not synced it; add_synced below brings both entries to
    // the disk.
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
  // Ten bytes are the whole frame and two bytes of its body: the length is readable, but the body
  // it promises is not there.
  dir.write("AAAA0001.jnl", bytes + encode_entry(torn).substr(0, 10));
  ASSERT_EQ(read_record(dir.read("AAAA0001.jnl"), &state), RecordReading::kRead);
  EXPECT_EQ(state.new_size, 500u);
  {
    ProgressRecord record;
    // resume cuts those ten bytes away, so the next entry directly follows the last whole one.
    ASSERT_TRUE(record.resume(::open(path.c_str(), O_RDWR), state));
    RecordedSource s = source("AAAA0001.PKT", 5, 800, 300);
    s.replacement = "00000000.PKT";
    ProgressEntry e;
    // new_size stays 0 here, which is why 500 is still expected after the last reading.
    e.sources = {s};
    ASSERT_TRUE(record.add_synced(e));
  }
  ASSERT_EQ(read_record(dir.read("AAAA0001.jnl"), &state), RecordReading::kRead);
  EXPECT_EQ(state.new_size, 500u);
  ASSERT_EQ(state.sources.size(), 1u);
  EXPECT_EQ(state.sources[0].replacement, "00000000.PKT");
  EXPECT_EQ(state.new_inode, 44u);
}

TEST(ProgressRecord, FailedWritesAreKept) {
  ProgressRecord record;
  FileIdentity merged;
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  // Writing to /dev/full fails with ENOSPC, both with the zeros and for the entry alone. The kept
  // error then makes add and sync below return false without touching the file.
  EXPECT_FALSE(record.start(fd, merged, 58));
  EXPECT_EQ(record.error(), ENOSPC);
  EXPECT_FALSE(record.add(ProgressEntry{}));
  EXPECT_FALSE(record.sync());
}

}  // namespace
}  // namespace ombra
