#include "dir/progress_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "packet/progress_record.h"
#include "packets.h"
#include "test_support.h"

namespace ombra {
namespace {

uint32_t crc_of(const std::string& bytes) { return crc32_update(kCrcStart, bytes.data(), bytes.size()); }

// Where the run keeps its records: made as the run makes it.
std::string state_file(const testlib::TempDir& dir, const std::string& name) {
  ::mkdir(dir.file("ombra.d").c_str(), 0700);
  return "ombra.d/" + name;
}

// A packet of two messages, for the copies below.
std::string original() {
  return testlib::make_packet({}, {testlib::echo_message("ALPHA", "One", "01 Jan 24  10:00:00", "text 1\r"),
                                   testlib::echo_message("ALPHA", "Two", "01 Jan 24  10:00:00", "text 2\r")});
}

// A group interrupted while its second source was partly in: BASE.new holds
// its first message, the record says so, and the rest of the source is to
// come back as a packet of its own.
class PartlyIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(t.run.cmd.packet_ext, "PKT");
    for (int i = 0; i < 3; ++i)
      messages.push_back(testlib::echo_message("ALPHA", "Topic " + std::to_string(i), "01 Jan 24  10:00:00",
                                               "text " + std::to_string(i) + "\r"));
    source = testlib::make_packet({}, messages);
    t.dir.write("AAAA0002.PKT", source);
    t.dir.set_mtime("AAAA0002.PKT", 1700000000);
    const std::string header = source.substr(0, 58);
    merged = header + messages[0];
    t.dir.write("AAAA0001.new", merged + "garbage of a load that never reached the disk");
    rest = header + messages[1] + messages[2] + std::string(2, '\0');
  }

  // The record, with the source's replacement named `replacement`.
  // Written where the run keeps it, or (`where`) anywhere else.
  void write_record(const std::string& replacement = "", std::string where = "") {
    ProgressEntry entry;
    entry.new_size = merged.size();
    entry.new_crc = crc_of(merged);
    RecordedSource s;
    s.name = "AAAA0002.PKT";
    s.size = source.size();
    s.not_in = 58 + messages[0].size();
    s.crc_known = true;
    s.crc = crc_of(source.substr(0, s.not_in));
    s.replacement = replacement;
    entry.sources.push_back(s);
    if (where.empty()) where = state_file(t.dir, "AAAA0001.jnl");
    t.dir.write(where, encode_record_header() + encode_entry(entry));
  }

  void expect_finished() {
    EXPECT_FALSE(t.dir.exists("AAAA0002.PKT"));
    EXPECT_FALSE(t.dir.exists("ombra.d/AAAA0001.jnl"));
    EXPECT_EQ(t.dir.read("AAAA0001.new"), merged + std::string(2, '\0'));
    EXPECT_EQ(t.console.text, "");
  }

  std::vector<DirListing> listing() {
    std::vector<DirListing> entries;
    t.run.platform.dir.list(entries);
    return entries;
  }

  testkit::TestRun t;
  std::vector<std::string> messages;
  std::string source, merged, rest;
};

TEST_F(PartlyIn, RestOfTheSourceBecomesAPacketWithItsTime) {
  write_record();
  recover_progress(t.run, listing());
  expect_finished();
  EXPECT_EQ(t.dir.read("00000000.PKT"), rest);
  struct stat st {};
  ASSERT_EQ(::stat(t.dir.file("00000000.PKT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

// A group whose every message went to its quarantine packet: BASE.new
// counts its header only, and a recovery killed right after removing it
// left the source. The record is still true: the source goes, and its
// message stays once, in the quarantine packet.
TEST(AllQuarantined, RecoveryCutShortAfterRemovingTheEmptyMergedPacketIsFinished) {
  testkit::TestRun t;
  std::strcpy(t.run.cmd.packet_ext, "PKT");
  const std::string message = testlib::echo_message("ALPHA", "Bad", "01 Jan 24  10:00:00", "text\r");
  const std::string source = testlib::make_packet({}, {message});
  t.dir.write("AAAA0002.PKT", source);
  const std::string quarantined = source.substr(0, 58) + message;
  t.dir.write("AAAA0001.bad", quarantined + std::string(2, '\0'));
  ProgressEntry entry;
  entry.new_size = 58;
  entry.new_crc = crc_of(source.substr(0, 58));
  entry.quarantine.push_back({"AAAA0001.bad", quarantined.size(), crc_of(quarantined)});
  RecordedSource s;
  s.name = "AAAA0002.PKT";
  s.size = source.size();
  s.not_in = source.size();
  s.crc_known = true;
  s.crc = crc_of(source);
  entry.sources.push_back(s);
  t.dir.write(state_file(t.dir, "AAAA0001.jnl"), encode_record_header() + encode_entry(entry));
  std::vector<DirListing> entries;
  t.run.platform.dir.list(entries);
  recover_progress(t.run, entries);
  EXPECT_EQ(t.console.text, "");
  EXPECT_FALSE(t.dir.exists("AAAA0002.PKT"));
  EXPECT_FALSE(t.dir.exists("ombra.d/AAAA0001.jnl"));
  EXPECT_EQ(t.dir.read("AAAA0001.bad"), quarantined + std::string(2, '\0'));
}

// A recovery cut short left the replacement it had named, whole or not:
// as many of its bytes as the parameter says (all of them for SIZE_MAX).
class LeftReplacement : public PartlyIn, public ::testing::WithParamInterface<size_t> {};

TEST_P(LeftReplacement, IsFinishedUnderItsName) {
  t.dir.write("0000000A.PKT", rest.substr(0, GetParam()));
  write_record("0000000A.PKT");
  recover_progress(t.run, listing());
  expect_finished();
  EXPECT_EQ(t.dir.read("0000000A.PKT"), rest);
  EXPECT_FALSE(t.dir.exists("00000000.PKT"));
}

INSTANTIATE_TEST_SUITE_P(Bytes, LeftReplacement, ::testing::Values(0, 30, 58, 70, SIZE_MAX),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == SIZE_MAX ? std::string("whole") : "bytes_" + std::to_string(info.param);
                         });

// A file that took the replacement's name meanwhile is another's.
TEST_F(PartlyIn, ForeignFileUnderTheReplacementsNameIsLeftAlone) {
  const std::string foreign = testlib::make_packet({}, {messages[2]});
  t.dir.write("0000000A.PKT", foreign);
  write_record("0000000A.PKT");
  recover_progress(t.run, listing());
  expect_finished();
  EXPECT_EQ(t.dir.read("0000000A.PKT"), foreign);
  EXPECT_EQ(t.dir.read("00000000.PKT"), rest);
}

// A source that changed since it was recorded is left for the recovery of
// leftovers, whole.
TEST_F(PartlyIn, SourceThatChangedIsLeftWhole) {
  write_record();
  t.dir.write("AAAA0002.PKT", source + "more");
  recover_progress(t.run, listing());
  EXPECT_EQ(t.dir.read("AAAA0002.PKT"), source + "more");
  EXPECT_FALSE(t.dir.exists("00000000.PKT"));
  EXPECT_FALSE(t.dir.exists("ombra.d/AAAA0001.jnl"));
  EXPECT_EQ(t.dir.read("AAAA0001.new"), merged + std::string(2, '\0'));
}

// A new packet that took the source's name, its size and perhaps its freed
// inode after the crash holds other bytes: it was never read, and stays.
TEST_F(PartlyIn, NewFileUnderTheSourcesNameAndSizeIsLeftWhole) {
  write_record();
  std::string other = source;
  other[58 + 30] ^= 0x20;  // within the bytes the record counts as in
  ASSERT_EQ(::unlink(t.dir.file("AAAA0002.PKT").c_str()), 0);
  t.dir.write("AAAA0002.PKT", other);
  recover_progress(t.run, listing());
  EXPECT_EQ(t.dir.read("AAAA0002.PKT"), other);
  EXPECT_FALSE(t.dir.exists("00000000.PKT"));
  EXPECT_EQ(t.dir.read("AAAA0001.new"), merged + std::string(2, '\0'));
}

// The same bytes are the same file, whatever device, inode or times it has
// now (a copy, a restore, another loop device after a reboot).
TEST_F(PartlyIn, CopiedFilesAreKnownByTheirBytes) {
  write_record();
  for (const char* name : {"AAAA0002.PKT", "AAAA0001.new"}) {
    const std::string bytes = t.dir.read(name);
    ASSERT_EQ(::unlink(t.dir.file(name).c_str()), 0);
    t.dir.write(name, bytes);
  }
  recover_progress(t.run, listing());
  expect_finished();
  EXPECT_EQ(t.dir.read("00000000.PKT"), rest);
}

// A record among the inbound's own files (planted, or left by an earlier
// version) is never read, and stays as a foreign file; one in a state
// directory that is not the run's (open to others) is not read either.
TEST_F(PartlyIn, RecordsOutsideTheRunsStateDirectoryAreNotRead) {
  for (const char* where : {"AAAA0001.jnl", "ombra.d.1/AAAA0001.jnl"}) {
    SCOPED_TRACE(where);
    ::mkdir(t.dir.file("ombra.d.1").c_str(), 0777);
    ::chmod(t.dir.file("ombra.d.1").c_str(), 0777);
    write_record("", where);
    const std::string planted = t.dir.read(where);
    EXPECT_FALSE(recover_progress(t.run, listing()));
    EXPECT_EQ(t.dir.read(where), planted);
    EXPECT_EQ(t.dir.read("AAAA0002.PKT"), source);
    EXPECT_EQ(t.dir.read("AAAA0001.new"), merged + "garbage of a load that never reached the disk");
  }
}

// The unpack record cut short as it was begun (empty, or a piece of its
// signature) is no group's record: the unpacking's recovery reads it.
TEST(UnpackRecordBesideGroupRecords, IsLeftToTheUnpacking) {
  for (const char* cut : {"", "Ombra ", "Ombra unpack"}) {
    testkit::TestRun t;
    std::strcpy(t.run.cmd.packet_ext, "PKT");
    t.dir.write(state_file(t.dir, "ombra-unpack.jnl"), cut);
    std::vector<DirListing> entries;
    t.run.platform.dir.list(entries);
    EXPECT_FALSE(recover_progress(t.run, entries));
    EXPECT_EQ(t.console.text, "") << cut;
    EXPECT_TRUE(t.dir.exists("ombra.d/ombra-unpack.jnl"));
  }
}

// A rename by copy cut short leaves the original under its old name and
// the copy, whole or begun, under the new one: the copy goes. A packet
// that is not a beginning of the file beside it is another file: both stay.
struct SecondName {
  const char* what;
  std::string packet;  // what BASE.PKT holds beside BASE.kll
  bool dropped;
};

class CopyCutShort : public ::testing::TestWithParam<SecondName> {};

TEST_P(CopyCutShort, LeavesOneFileOfEachMessage) {
  testkit::TestRun t;
  std::strcpy(t.run.cmd.packet_ext, "PKT");
  t.dir.write("AAAA0001.kll", original());
  t.dir.write("AAAA0001.PKT", GetParam().packet);
  std::vector<DirListing> entries;
  t.run.platform.dir.list(entries);
  EXPECT_EQ(recover_progress(t.run, entries), GetParam().dropped);
  EXPECT_EQ(t.dir.read("AAAA0001.kll"), original());
  EXPECT_EQ(t.dir.exists("AAAA0001.PKT"), !GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyCutShort,
                         ::testing::Values(SecondName{"whole", original(), true},
                                           SecondName{"begun", original().substr(0, 70), true},
                                           SecondName{"empty", "", true},
                                           SecondName{"other", original().substr(0, 69) + "x", false},
                                           SecondName{"longer", original() + "x", false}),
                         [](const ::testing::TestParamInfo<SecondName>& info) { return std::string(info.param.what); });

// A packet another process is still writing is never taken for a copy.
TEST(CopyCutShortHeld, PacketBeingWrittenStays) {
  testkit::TestRun t;
  std::strcpy(t.run.cmd.packet_ext, "PKT");
  t.dir.write("AAAA0001.kll", original());
  t.dir.write("AAAA0001.PKT", original().substr(0, 20));
  const int writer = ::open(t.dir.file("AAAA0001.PKT").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  std::vector<DirListing> entries;
  t.run.platform.dir.list(entries);
  EXPECT_FALSE(recover_progress(t.run, entries));
  ::close(writer);
  EXPECT_EQ(t.dir.read("AAAA0001.PKT"), original().substr(0, 20));
}

}  // namespace
}  // namespace ombra
