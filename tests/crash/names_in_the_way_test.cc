// Names a group needs that are already taken: a BASE.kll that a crash left
// of an empty source, and a BASE.PKT that a mailer delivers while the group
// is merged. Neither may stall the spool, and no message may be lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corpus.h"
#include "packets.h"

namespace {

using testlib::TempDir;

constexpr int64_t kT0 = 1700000000;

TEST(NamesInTheWay, AnEmptyConsumedSourceLeftByACrashGivesItsNameBack) {
  TempDir dir;
  std::vector<std::string> all;
  testlib::put(dir, "6789AB01.PKT", crash::packet_of("first", 2, &all), kT0);
  testlib::put(dir, "6789AB02.PKT", crash::packet_of("second", 3, &all), kT0 + 10);
  testlib::put(dir, "6789AB01.kll", testlib::make_packet({}, {}), kT0 - 10);  // header and terminator
  for (int run = 0; run < 2; ++run) {
    const auto r = crash::run_tool(dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("Cannot rename"), std::string::npos) << r.err;
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(crash::sorted_messages(dir), all);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"6789AB01.PKT"});
}

TEST(NamesInTheWay, AForeignFileUnderTheConsumedNameStopsTheGroupAndLosesNothing) {
  TempDir dir;
  std::vector<std::string> all;
  testlib::put(dir, "6789AB01.PKT", crash::packet_of("first", 2, &all), kT0);
  testlib::put(dir, "6789AB01.kll", "kill list of another program\n", kT0 - 10);
  const auto r = crash::run_tool(dir.path());
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("Cannot rename 6789AB01.PKT to 6789AB01.kll: File exists\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("6789AB01.kll"), "kill list of another program\n");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(crash::sorted_messages(dir), all);
}

TEST(NamesInTheWay, APacketDeliveredUnderTheMergedNameMakesTheMergedOneTakeAnother) {
  TempDir dir, scratch;
  std::vector<std::string> all;
  testlib::put(dir, "6789AB01.PKT", crash::packet_of("first", 2, &all), kT0);
  testlib::put(dir, "6789AB02.PKT", crash::packet_of("second", 3, &all), kT0 + 10);
  const std::string arrived = crash::packet_of("arrived", 1, &all);
  {
    // Held right before the merged packet takes its name; a mailer delivers
    // a packet of that name meanwhile.
    crash::BackgroundRun run(
        dir.path(),
        {std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB, "OMBRA_FAULT_STOP_ON=rename:6789AB01.new:6789AB01.PKT"},
        scratch.file("console"));
    ASSERT_TRUE(run.wait_stopped());
    dir.write("6789AB01.PKT", arrived);
    EXPECT_EQ(run.resume_and_wait(), 0);
  }
  const std::string err = scratch.read("console");
  EXPECT_NE(err.find("Renamed 6789AB01.new to 00000000.PKT (name clash)\r\n"), std::string::npos) << err;
  EXPECT_EQ(dir.read("6789AB01.PKT"), arrived);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"00000000.PKT", "6789AB01.PKT"}));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(crash::sorted_messages(dir), all);
}

}  // namespace
