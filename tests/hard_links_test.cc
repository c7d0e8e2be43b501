// Names that share one file (hard links) are one file: a packet under two
// names is merged once and a bundle under two names unpacked once; when it
// is consumed its names of the working extension (for a bundle, its bundle
// names) go with it, and names of other extensions stay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "files.h"
#include "message_copies.h"
#include "packets.h"
#include "run_tool.h"

namespace {

using testlib::TempDir;

constexpr int64_t kT0 = 1700000000;

std::vector<std::string> messages(const std::string& tag, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(
        testlib::echo_message("TEST", "Linked", "01 Jan 99  10:00:00", "id " + tag + "-" + std::to_string(i) + "\r"));
  return out;
}

void expect_once(const TempDir& dir, const std::vector<std::string>& written) {
  testlib::expect_each_once(testlib::message_copies(dir), written);
}

void link_names(const TempDir& dir, const std::string& from, const std::vector<std::string>& to) {
  for (const std::string& name : to) ASSERT_EQ(::link(dir.file(from).c_str(), dir.file(name).c_str()), 0) << name;
}

// One packet under two names of the working extension (and a third of
// another), beside a packet of its group: its messages come once, both its
// packet names go, the other name keeps the bytes.
TEST(HardLinks, PacketUnderTwoNamesIsMergedOnce) {
  TempDir dir;
  const std::vector<std::string> linked = messages("linked", 3), other = messages("other", 2);
  const std::string packet = testlib::make_packet({}, linked);
  testlib::put(dir, "0000000A.PKT", packet, kT0);
  link_names(dir, "0000000A.PKT", {"0000000B.pkt", "0000000C.TXT"});
  testlib::put(dir, "00000001.PKT", testlib::make_packet({}, other), kT0 + 60);

  const testlib::RunResult r = testlib::run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const bool read_a = r.err.find("Reading 0000000A.PKT\r\n") != std::string::npos;
  const bool read_b = r.err.find("Reading 0000000B.PKT\r\n") != std::string::npos;
  EXPECT_NE(read_a, read_b) << "not read under one name alone:\n" << r.err;
  std::vector<std::string> all = linked;
  all.insert(all.end(), other.begin(), other.end());
  expect_once(dir, all);
  // The merged packet takes the name the group's oldest file was read by.
  const std::string merged = read_a ? "0000000A.PKT" : "0000000B.PKT";
  EXPECT_EQ(dir.list(), (std::vector<std::string>{merged, "0000000C.TXT"}));
  EXPECT_EQ(dir.read("0000000C.TXT"), packet) << "a name of another extension was touched";

  // A further run repeats nothing.
  ASSERT_EQ(testlib::run_in(dir).exit_code, 0);
  expect_once(dir, all);
}

// A packet whose first name waits as still being written waits under every
// name: none of them is read or removed.
TEST(HardLinks, PacketBeingWrittenWaitsUnderEveryName) {
  TempDir dir;
  const std::string cut = testlib::make_packet({}, messages("cut", 2), false);
  dir.write("0000000A.PKT", cut);  // written just now, no terminator yet
  link_names(dir, "0000000A.PKT", {"0000000B.PKT"});
  const testlib::RunResult r = testlib::run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Reading "), std::string::npos) << r.err;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"0000000A.PKT", "0000000B.PKT"}));
}

// One bundle under two bundle names (and a third name that is none): it is
// unpacked once, both bundle names go, the other name stays.
TEST(HardLinks, BundleUnderTwoNamesIsUnpackedOnce) {
  TempDir dir;
  std::vector<std::string> all;
  std::vector<std::string> packets;
  for (int p = 0; p < 3; ++p) {
    const std::vector<std::string> m = messages("bundle" + std::to_string(p), 2);
    all.insert(all.end(), m.begin(), m.end());
    packets.push_back(testlib::make_packet({}, m));
  }
  const std::string bundle = testlib::make_bundle(packets);
  testlib::put(dir, "0000ABCD.MO0", bundle, kT0);
  link_names(dir, "0000ABCD.MO0", {"0000ABCD.tu1", "saved.zip"});

  const testlib::RunResult r = testlib::run_in(dir, {"--unpack"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t unpacked = 0;
  for (size_t at = 0; (at = r.err.find("Unpacked ", at)) != std::string::npos; ++at) ++unpacked;
  EXPECT_EQ(unpacked, 1u) << r.err;
  expect_once(dir, all);
  EXPECT_FALSE(dir.exists("0000ABCD.MO0"));
  EXPECT_FALSE(dir.exists("0000ABCD.tu1"));
  ASSERT_TRUE(dir.exists("saved.zip"));
  EXPECT_EQ(dir.read("saved.zip"), bundle);

  ASSERT_EQ(testlib::run_in(dir, {"--unpack"}).exit_code, 0);
  expect_once(dir, all);
}

}  // namespace
