/*
 * Drives run_ombra from start to exit code against the directory, clock, console and allocator of
 * a testkit::TestRun, and judges it by the console text, the code and the files left. A test
 * writes its packets and sets the clock, counters or allocator refusals first, then calls
 * run_with. Two tables feed the parameterised tests: closing totals for given start and end times,
 * and runs that stop before merging because storage is refused or the area list is too long.
 */
#include "run/driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dir/catalogue_entry.h"
#include "packets.h"
#include "param_name.h"
#include "test_support.h"

namespace ombra {
namespace {

// Builds argv as main would get it: the program name first, and a null pointer last that argc
// leaves out. The pointers lead into `args`, this function's own copy, so no string may be added
// once they are taken.
int run_with(testkit::TestRun& t, std::vector<std::string> args) {
  args.insert(args.begin(), "ombra");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run_ombra(t.run, static_cast<int>(args.size()), argv.data());
}

std::string one_message_packet() {
  return testlib::make_packet({}, {testlib::echo_message("TEST", "hello", "01 Jan 99  10:00:00")});
}

// Header and terminator, then bytes too few to hold a message header: a
// packet the walk takes that yields no message.
std::string empty_packet() { return testlib::make_packet({}, {}) + std::string(10, '\0'); }

struct TotalsCase {
  uint32_t start_ms;
  uint32_t now_ms;
  bool with_message;
  std::string totals;
};

class ClosingTotals : public ::testing::TestWithParam<TotalsCase> {};

TEST_P(ClosingTotals, Formatting) {
  const TotalsCase& c = GetParam();
  testkit::TestRun t;
  t.dir.write("00000001.PKT", c.with_message ? one_message_packet() : empty_packet());
  // Set by hand because run_with bypasses main, which otherwise records the start.
  t.run.counters.start_ms = c.start_ms;
  t.clock.now = c.now_ms;
  ASSERT_EQ(run_with(t, {}), 0) << t.console.text;
  const std::string& text = t.console.text;
  // Searched from the end and compared through to the end of the text, so output after the totals
  // fails the test too.
  const size_t at = text.rfind("\r\nRenaming .NEW files to PKT files\r\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at), "\r\nRenaming .NEW files to PKT files\r\n" + c.totals);
}

std::string totals(const std::string& seconds, const std::string& in_out, const std::string& rate) {
  return "\xFE Time spent: " + seconds + " seconds\r\n\xFE messages: " + in_out + ".\r\n\xFE " + rate +
         " per second (average msgs in->out time, including overhead).\r\n\r\n";
}

// For example, 6005 - 5000 is 1005 ms: one second and a remainder of 5, printed "1.5", while 1000
// / 1005 rounds to "1.00". In the last row 0xFFFFFF00 to 0x2E8 is 0x100 + 0x2E8 = 1000 ms across
// the wrap, hence "1.0".
INSTANTIATE_TEST_SUITE_P(
    Table, ClosingTotals,
    ::testing::Values(
        // No time measured counts as one millisecond.
        TotalsCase{5000, 5000, true, totals("0.1", "1 in, 1 out", "1000.00")},
        // The remainder is printed as milliseconds without leading zeros.
        TotalsCase{5000, 6005, true, totals("1.5", "1 in, 1 out", "1.00")},
        TotalsCase{5000, 6050, true, totals("1.50", "1 in, 1 out", "0.95")},
        TotalsCase{5000, 6500, true, totals("1.500", "1 in, 1 out", "0.67")},
        TotalsCase{5000, 5000, false, totals("0.1", "0 in, 0 out", "0.00")},
        // The counter wraps; the rate takes the milliseconds as signed.
        TotalsCase{10, 9, true, totals("4294967.295", "1 in, 1 out", "-1000.00")},
        TotalsCase{0xFFFFFF00u, 0x000002E8u, true, totals("1.0", "1 in, 1 out", "1.00")}),
    [](const auto& info) {
      return testlib::numbered_name(info.index, std::to_string(info.param.now_ms - info.param.start_ms) + " ms " +
                                                    (info.param.with_message ? "one message" : "no message"));
    });

TEST(RunDriver, EmptyCatalogueAllocatesNoBuffer) {
  testkit::TestRun t;
  t.dir.write("notes.txt", std::string(100, 'x'));
  EXPECT_EQ(run_with(t, {}), 0);
  EXPECT_EQ(t.console.text,
            "Ombra General-Purpose .PKT file sorter + filter\r\n"
            "\xFE No AREAS.BBS found, message filter OFF\r\n"
            "Getting directory of files and their header information.\r\n"
            "(This may take a moment if you have quite a few files.)\r\n"
            "\xFE 0 files to process.\r\n"
            "No files to process.\r\n");
  // Small requests are expected even here; only one of 253952 bytes or more fails.
  for (size_t size : t.allocator.requests) EXPECT_LT(size, 253952u) << "buffer request of " << size;
}

TEST(RunDriver, RuleIsFollowedByTheFirstGroupsOwnLineEnd) {
  testkit::TestRun t;
  t.dir.write("00000001.PKT", one_message_packet());
  ASSERT_EQ(run_with(t, {}), 0);
  // allocate_buffers prints the rule without a line end, so the line break checked here has to
  // come from the group's own output.
  const std::string rule(78, '\xC4');
  EXPECT_NE(t.console.text.find("\xFE Index can hold 3250 messages\r\n" + rule + "\r\nProcessing 00000001.PKT.. "),
            std::string::npos)
      << t.console.text;
}

TEST(RunDriver, RenamingLineNamesTheWorkingExtension) {
  testkit::TestRun t;
  t.dir.write("00000001.QQQ", one_message_packet());
  ASSERT_EQ(run_with(t, {"-e=.qqq"}), 0);
  EXPECT_NE(t.console.text.find("\r\nRenaming .NEW files to QQQ files\r\n"), std::string::npos) << t.console.text;
  EXPECT_EQ(t.dir.list(), std::vector<std::string>{"00000001.QQQ"});
}

TEST(RunDriver, MergesWithoutStreamBuffersOfItsOwn) {
  testkit::TestRun t;
  t.allocator.refuse = [](size_t s) { return s == 32768; };
  t.dir.write("00000001.PKT", one_message_packet());
  // At 70000 bytes the body is longer than two stream buffers of 32768, so it could not pass
  // through in one or two buffer loads.
  t.dir.write("00000002.PKT", testlib::make_packet({}, {testlib::echo_message("TEST", "b", "02 Jan 99  10:00:00",
                                                                             std::string(70000, 'x') + "\r")}));
  // Explicit times keep the files' ages from depending on how quickly the test wrote them.
  t.dir.set_mtime("00000001.PKT", 1700000000);
  t.dir.set_mtime("00000002.PKT", 1700000100);
  ASSERT_EQ(run_with(t, {}), 0) << t.console.text;
  EXPECT_NE(t.console.text.find("* No read buffer available.  Continuing anyways..\r\n"
                                "* No write buffer available.  Continuing anyways..\r\n"),
            std::string::npos);
  ASSERT_EQ(t.dir.list(), std::vector<std::string>{"00000001.PKT"});
  testlib::ParsedPacket p;
  std::string error;
  ASSERT_TRUE(testlib::parse_packet(t.dir.read("00000001.PKT"), &p, &error)) << error;
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[1].text, "AREA:TEST\r" + std::string(70000, 'x') + "\r");
}

// Phases that end the run early, and the codes they end it with.
struct EarlyEnd {
  const char* name;
  std::string areas_bbs;  // empty: no AREAS.BBS
  std::function<bool(size_t)> refuse;
  bool index_refused;
  int exit_code;
  std::string last_line;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case with it, instead of
// dumping the struct's bytes.
void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.name; }

// Refuses every index request: those below the master buffer's size that
// come after it, the stream buffers apart.
std::function<bool(size_t)> refuse_index() {
  // The flag lives in the closure, so the answer depends on call order: 40000 bytes pass at first,
  // 70000 pass and set the flag, and 40000 are refused from then on. The stream buffers stay
  // available, so the run gets as far as the index.
  return [master_seen = false](size_t s) mutable {
    if (s > 65000) master_seen = true;
    return master_seen && s != 32768 && s <= 65000;
  };
}

class EarlyEnds : public ::testing::TestWithParam<EarlyEnd> {};

TEST_P(EarlyEnds, ExitCodeAndMessage) {
  const EarlyEnd& c = GetParam();
  testkit::TestRun t;
  const std::string packet = one_message_packet();
  t.dir.write("00000001.PKT", packet);
  if (!c.areas_bbs.empty()) t.dir.write("AREAS.BBS", c.areas_bbs);
  t.allocator.refuse = c.index_refused ? refuse_index() : c.refuse;
  EXPECT_EQ(run_with(t, {}), c.exit_code);
  const std::string& text = t.console.text;
  // Keeps the subtraction below from wrapping when the output is shorter than the expected line.
  ASSERT_GE(text.size(), c.last_line.size());
  EXPECT_EQ(text.substr(text.size() - c.last_line.size()), c.last_line) << text;
  EXPECT_EQ(text.find("Processing"), std::string::npos);
  // Nothing was merged: the packet is as it was.
  EXPECT_EQ(t.dir.read("00000001.PKT"), packet);
}

// Each area gets its own name, so `n` counts distinct areas; 10001 is one more than the limit.
std::string many_areas(int n) {
  std::string s = "first line is skipped\r\n";
  for (int i = 0; i < n; ++i) s += "path AREA" + std::to_string(i) + " 2:5020/1\r\n";
  return s;
}

constexpr size_t kCatalogueSize = kMaxCatalogueEntries * sizeof(CatalogueEntry);

// Requests are picked out by size alone, so these sizes must match what the run asks for. The area
// list is requested at full capacity, 10000 * 4 bytes, even for a file of one area. The master
// buffer case refuses each size tried on the way down, not just the first.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyEnds,
    ::testing::Values(
        EarlyEnd{"AreaListStorage", many_areas(1), [](size_t s) { return s == 10000 * 4; }, false, 1,
                 "* Could not allocate buffer for AREAS.BBS\r\n"},
        EarlyEnd{"TooManyAreas", many_areas(10001), nullptr, false, 254,
                 "Maximum AREAS.BBS limit is 10000 areas.  Aborting.\r\n"},
        EarlyEnd{"CatalogueStorage", "", [](size_t s) { return s == kCatalogueSize; }, false, 1,
                 "Could not allocate directory information table\r\n"},
        EarlyEnd{"MasterBuffer", "", [](size_t s) { return s > 65000; }, false, 255, "Not enough memory.\r\n"},
        EarlyEnd{"Index", "", nullptr, true, 1,
                 "* Not enough conventional ram to hold indexes.  Aborting..\r\n"}),
    [](const ::testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombra
