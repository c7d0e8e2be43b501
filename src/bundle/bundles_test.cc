#include "bundle/bundles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bundle/bundle_name.h"
#include "bundle/unpack_record.h"
#include "bundle_writer.h"
#include "common/crc32.h"
#include "packets.h"
#include "test_support.h"

namespace ombra {
namespace {

// File times are set as offsets from this fixed second, so their order and equality never depend
// on the clock.
constexpr int64_t kT0 = 1700000000;

TEST(BundleName, DayOfTheWeekAndOneLetterOrDigit) {
  struct Case {
    const char* name;
    bool bundle;
  };
  // A name passes with a base that is not empty and an extension of exactly three characters: two
  // letters of a day in either case, then an ASCII letter or digit. So .M00 fails on its zero in
  // place of the O, and the byte 0xE9 is no letter here.
  const Case cases[] = {
      {"0000ABCD.MO0", true}, {"0000abcd.su9", true}, {"x.We5", true},  {"x.tha", true},   {"x.FRz", true},
      {"x.SAA", true},        {"x.TU_", false},       {"x.MOV", true},  {"x.SUN", true},   {"x.WEB", true},
      {"x.MO", false},        {"x.MO00", false},      {"x.XX0", false}, {".MO0", false},   {"MO0", false},
      {"x.MO0.PKT", false},   {"x.PKT", false},       {"x.M00", false}, {"x.mo\xE9", false},
  };
  // .MOV, .SUN and .WEB are bundle names; only their content tells them apart.
  for (const Case& c : cases) EXPECT_EQ(is_bundle_name(c.name), c.bundle) << c.name;
}

TEST(UnpackRecord, ReadsBackWhatItWrote) {
  UnpackRecord r{{{"we\nird name.MO0", 4242, 0xFFFFFFFFu, false, {"00000000.PKT", "0000000A.PKT"}},
                  {"0000ABCD.SU1", 99, 7, true, {"0000000B.PKT"}}}};
  UnpackRecord back;
  ASSERT_EQ(decode_record(encode_record(r), &back), RecordState::kWhole);
  ASSERT_EQ(back.bundles.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.bundles[i].name, r.bundles[i].name);
    EXPECT_EQ(back.bundles[i].size, r.bundles[i].size);
    EXPECT_EQ(back.bundles[i].crc, r.bundles[i].crc);
    EXPECT_EQ(back.bundles[i].named_whole, r.bundles[i].named_whole);
    EXPECT_EQ(back.bundles[i].packets, r.bundles[i].packets);
  }
  // Cut anywhere, it is known for cut; without the signature it is not ours.
  const std::string bytes = encode_record(r);
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_EQ(decode_record(bytes.substr(0, cut), &back), RecordState::kCut) << cut;
  EXPECT_EQ(decode_record("some other program's journal\n", &back), RecordState::kNotOurs);
}

class BundlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(t.run.cmd.packet_ext, "PKT");
    t.run.cmd.unpack = true;
  }
  void write(const std::string& name, const std::string& data, int64_t mtime) {
    t.dir.write(name, data);
    t.dir.set_mtime(name, mtime);
  }
  // The same subject must give the same bytes each time: the tests build a packet again to compare
  // it with the file unpacked. Different subjects tell the packets apart.
  std::string packet(const std::string& subject) {
    return testlib::make_packet({}, {testlib::echo_message("TEST", subject, "01 Jan 99  10:00:00")});
  }
  // Gives whole seconds. When stat fails the test is marked failed and the zeroed time comes back.
  int64_t mtime_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(t.dir.file(name).c_str(), &st), 0) << name;
    return st.st_mtime;
  }
  testkit::TestRun t;
};

// Bundles go oldest first, members in their order, and every packet takes
// its bundle's time, so the catalogue sees them in the order of arrival.
TEST_F(BundlesTest, PacketsTakeRisingNamesInOrderOfArrivalAndTheirBundlesTime) {
  // The later bundle is written first and its name also sorts first, so only the modification time
  // can put 0000BBBB.TH6 ahead.
  write("0000AAAA.WE5", testlib::make_bundle({packet("a"), packet("b")}), kT0);
  write("0000BBBB.TH6", testlib::make_bundle({packet("z")}), kT0 - 100);
  write("00000001.PKT", packet("taken"), kT0 - 50);  // a name already taken is passed over
  unpack_bundles(t.run);
  EXPECT_EQ(t.console.text, "Unpacked 0000BBBB.TH6: 1 packets\r\nUnpacked 0000AAAA.WE5: 2 packets\r\n");
  // Packet z takes 00000000, 00000001 is occupied, and a and b go on with 00000002 and 00000003.
  // Neither bundle is left in the list.
  EXPECT_EQ(t.dir.list(), (std::vector<std::string>{"00000000.PKT", "00000001.PKT", "00000002.PKT", "00000003.PKT"}));
  EXPECT_EQ(t.dir.read("00000000.PKT"), packet("z"));
  EXPECT_EQ(t.dir.read("00000002.PKT"), packet("a"));
  EXPECT_EQ(t.dir.read("00000003.PKT"), packet("b"));
  EXPECT_EQ(mtime_of("00000000.PKT"), kT0 - 100);
  EXPECT_EQ(mtime_of("00000002.PKT"), kT0);
  EXPECT_EQ(mtime_of("00000003.PKT"), kT0);
  EXPECT_FALSE(t.dir.exists(kUnpackRecordName));
}

// Bundles go a batch at a time; the lines and names keep their order across
// the batches.
TEST_F(BundlesTest, ManyBundlesKeepTheirOrderAcrossBatches) {
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    char name[16];
    // The names count down while the times rise: i = 0 gives 00000028.SU0, the oldest bundle with
    // the highest name. Taking bundles by name would reverse the order.
    std::snprintf(name, sizeof name, "%08X.SU%d", 40 - i, i % 10);
    write(name, testlib::make_bundle({packet("p" + std::to_string(i))}), kT0 + 10 * i);
    expected += std::string("Unpacked ") + name + ": 1 packets\r\n";
  }
  unpack_bundles(t.run);
  EXPECT_EQ(t.console.text, expected);
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", i);
    EXPECT_EQ(t.dir.read(name), packet("p" + std::to_string(i))) << name;
  }
  // Forty packets and nothing else: the bundles and the record are gone.
  EXPECT_EQ(t.dir.list().size(), 40u);
}

// A record left by a run killed while it unpacked: what the next run makes
// of it and of the files it names. A packet goes only when its bytes are
// the member's, re-read from the bundle still there.
TEST_F(BundlesTest, RecoveryTakesBackThePacketsOfABundleThatIsStillThere) {
  const std::string bytes = testlib::make_bundle({packet("a"), packet("b")});
  const std::string later = testlib::make_bundle({packet("c"), packet("d")});
  struct Case {
    const char* label;
    const std::string* bundle;  // the bundle of that name now, null when there is none
    bool named_whole;
    std::string first, second;  // what the files under the recorded names hold
    bool first_stays, second_stays;
  };
  const std::string a = packet("a"), b = packet("b");
  const Case cases[] = {
      {"bundle still there", &bytes, true, a, b, false, false},
      {"bundle deleted", nullptr, true, a, b, true, true},
      {"a later bundle of that name", &later, true, a, b, true, true},
      {"names taken by files from elsewhere", &bytes, true, packet("x"), packet("y"), true, true},
      {"one name taken by a file from elsewhere", &bytes, true, a, b + "x", false, true},
      {"a packet cut short, named whole", &bytes, true, a.substr(0, 70), b, true, false},
      {"packets named from the start, one cut short", &bytes, false, a.substr(0, 70), b, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TestRun run;
    std::strcpy(run.run.cmd.packet_ext, "PKT");
    if (c.bundle) run.dir.write("0000AAAA.MO0", *c.bundle);
    UnpackRecord record{{{"0000AAAA.MO0",
                          bytes.size(),
                          crc32_update(kCrcStart, bytes.data(), bytes.size()),
                          c.named_whole,
                          {"00000000.PKT", "00000001.PKT", "00000002.PKT"}}}};
    ::mkdir(run.dir.file("ombra.d").c_str(), 0700);
    run.dir.write("ombra.d/" + std::string(kUnpackRecordName), encode_record(record));
    run.dir.write("00000000.PKT", c.first);
    run.dir.write("00000001.PKT", c.second);
    std::vector<DirListing> listing;
    run.directory.list(listing);
    recover_unpacking(run.run);
    std::vector<std::string> expected;
    if (c.bundle) expected.push_back("0000AAAA.MO0");
    if (c.second_stays) expected.insert(expected.begin(), "00000001.PKT");
    if (c.first_stays) expected.insert(expected.begin(), "00000000.PKT");
    EXPECT_EQ(run.dir.list(), expected);
    EXPECT_EQ(run.console.text, "");
  }
}

// Records among the inbound's own files, whatever they say (paths that
// leave the directory, a real packet), are another's: never read, never
// acted on, left where they are; bundles are unpacked as ever.
TEST_F(BundlesTest, RecordsAmongTheInboundsFilesAreNotRead) {
  testlib::TempDir outside;
  outside.write("x", "not the inbound's");
  const std::string bundle = testlib::make_bundle({packet("b")});
  write("0000AAAA.MO0", bundle, kT0);
  write("00000000.PKT", packet("a"), kT0);
  UnpackRecord forged{
      {{"0000AAAA.MO0",
        bundle.size(),
        crc32_update(kCrcStart, bundle.data(), bundle.size()),
        false,
        {"../" + outside.path().substr(outside.path().rfind('/') + 1) + "/x", outside.file("x"), "00000000.PKT"}}}};
  const std::string planted = encode_record(forged);
  write(kUnpackRecordName, planted, kT0);
  recover_unpacking(t.run);
  unpack_bundles(t.run);
  EXPECT_EQ(t.console.text, "Unpacked 0000AAAA.MO0: 1 packets\r\n");
  EXPECT_EQ(outside.read("x"), "not the inbound's");
  EXPECT_EQ(t.dir.read("00000000.PKT"), packet("a"));
  EXPECT_EQ(t.dir.read("00000001.PKT"), packet("b"));
  EXPECT_EQ(t.dir.read(kUnpackRecordName), planted);
}

// In the run's own state directory, a record that names what is no entry
// of the inbound's listing still reaches nothing outside it.
TEST_F(BundlesTest, NamesOutsideTheListingAreNeverRemoved) {
  testlib::TempDir outside;
  outside.write("x", "not the inbound's");
  const std::string member = packet("a");
  const std::string bundle = testlib::make_bundle({member, member});
  write("0000AAAA.MO0", bundle, kT0);
  const std::string up = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/x";
  outside.write("x", member);  // the member's very bytes
  UnpackRecord record{{{"0000AAAA.MO0",
                        bundle.size(),
                        crc32_update(kCrcStart, bundle.data(), bundle.size()),
                        false,
                        {up, outside.file("x")}}}};
  ::mkdir(t.dir.file("ombra.d").c_str(), 0700);
  t.dir.write("ombra.d/" + std::string(kUnpackRecordName), encode_record(record));
  recover_unpacking(t.run);
  EXPECT_EQ(outside.read("x"), member);
  EXPECT_EQ(t.dir.list(), (std::vector<std::string>{"0000AAAA.MO0"}));
}

TEST_F(BundlesTest, RecoveryLeavesAFileThatIsNotOursAndRemovesACutRecord) {
  ::mkdir(t.dir.file("ombra.d").c_str(), 0700);
  const std::string record_file = "ombra.d/" + std::string(kUnpackRecordName);
  write(record_file, "journal of some other program\n", kT0);
  write("00000000.PKT", packet("a"), kT0);
  recover_unpacking(t.run);
  EXPECT_EQ(t.dir.read(record_file), "journal of some other program\n");
  EXPECT_EQ(t.dir.read("00000000.PKT"), packet("a"));

  UnpackRecord record{{{"0000AAAA.MO0", 0, 0, true, {"00000000.PKT"}}}};
  const std::string cut = encode_record(record).substr(0, 40);
  write(record_file, cut, kT0);
  write("0000AAAA.MO0", testlib::make_bundle({packet("b")}), kT0);
  recover_unpacking(t.run);
  EXPECT_EQ(t.dir.list(), (std::vector<std::string>{"00000000.PKT", "0000AAAA.MO0"}));
}

}  // namespace
}  // namespace ombra
