// A directory as a run killed in the middle of a group leaves it: the next
// run takes every leftover back in, loses nothing and leaves none behind.
#include <gtest/gtest.h>

#include <map>

#include "files.h"
#include "packets.h"

namespace {

using testlib::HeaderSpec;
using testlib::TempDir;

constexpr int64_t kT0 = 1700000000;

TEST(InterruptedRun, LeftoversAreRecoveredAndNothingIsLost) {
  TempDir dir;
  HeaderSpec ha, hc;
  hc.orig_node = 9;
  const std::string m1 = testlib::echo_message("TEST", "one", "01 Jan 99  10:00:00");
  const std::string m2 = testlib::echo_message("TEST", "two", "02 Jan 99  10:00:00");
  const std::string m3 = testlib::echo_message("TEST", "three", "03 Jan 99  10:00:00");
  const std::string m4 = testlib::echo_message("TEST", "four", "04 Jan 99  10:00:00");
  const std::string m5 = testlib::echo_message("TEST", "five", "05 Jan 99  10:00:00");
  // The killed run had read 0000000A.PKT (now .kll) and was writing its
  // load: the merged packet ends inside m3 and has no terminator.
  put(dir, "0000000A.kll", testlib::make_packet(ha, {m1, m2, m3}), kT0);
  const std::string cut = testlib::make_header(ha) + m1 + m2 + m3.substr(0, 40);
  put(dir, "0000000A.new", cut, kT0 + 100);
  put(dir, "0000000B.PKT", testlib::make_packet(ha, {m4}), kT0 + 10);
  // A group that had just begun: its packet holds the header and terminator.
  put(dir, "0000000C.new", testlib::make_packet(hc, {}), kT0 + 100);
  put(dir, "0000000C.PKT", testlib::make_packet(hc, {m5}), kT0 + 20);

  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string recovered =
      "Recovered 0000000A.kll as 0000000A.PKT\r\n"
      "Recovered 0000000A.new as 00000000.PKT\r\n"
      "Getting directory";
  EXPECT_NE(r.err.find(recovered), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Recovered 0000000C.new"), std::string::npos) << "an empty packet holds nothing to recover";
  const size_t cut_at = 58 + m1.size() + m2.size();
  EXPECT_NE(r.err.find("Truncated message at offset " + std::to_string(cut_at) + " dropped\r\n"), std::string::npos)
      << r.err;

  EXPECT_EQ(dir.list(), (std::vector<std::string>{"0000000A.PKT", "0000000C.PKT"}));
  std::map<std::string, int> copies;
  for (const char* name : {"0000000A.PKT", "0000000C.PKT"}) {
    testlib::ParsedPacket p;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(dir.read(name), &p, &error)) << name << ": " << error;
    for (const auto& m : p.messages) ++copies[m.bytes];
  }
  // What reached the killed run's packet comes twice; the cut copy of m3 is
  // dropped, its whole copy comes from the recovered source.
  EXPECT_EQ(copies, (std::map<std::string, int>{{m1, 2}, {m2, 2}, {m3, 1}, {m4, 1}, {m5, 1}}));

  // Nothing is left for a further run to recover.
  auto again = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("Recovered"), std::string::npos) << again.err;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"0000000A.PKT", "0000000C.PKT"}));
}

}  // namespace
