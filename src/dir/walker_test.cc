/*
 * Walks scratch directories with walk_directory and checks which base names reach the visitor, in
 * what spelling and with what packed time stamp. Tests create their files first and walk
 * afterwards, because a run lists its directory once. The visitor record appends to the shared
 * g_visits, which the fixture empties before each test and walk() empties before each pass. The
 * walks here set neither a head size nor a bound, so names, entry types, sizes and times alone
 * decide the results.
 */
#include "dir/walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace ombra {
namespace {

using Visit = std::pair<std::string, uint32_t>;  // base name, stamp
// Holds copies of the base names, since the walk reuses the buffer it hands to the visitor for the
// next file.
std::vector<Visit> g_visits;

void record(const char* base, uint32_t stamp) { g_visits.emplace_back(base, stamp); }

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_visits.clear();
  }

  // The contents are filler: without a head size the walk looks at a file's name and facts, not at
  // its bytes.
  void file(const std::string& name, size_t size) { t.dir.write(name, std::string(size, 'x')); }

  // Base names visited, sorted: enumeration order is the platform's.
  std::vector<std::string> walk(const char* pattern) {
    // Emptied here too, so that a test walking several times with different patterns sees the
    // result of the latest walk alone.
    g_visits.clear();
    walk_directory(t.run, pattern, record);
    std::vector<std::string> bases;
    for (const auto& v : g_visits) bases.push_back(v.first);
    std::sort(bases.begin(), bases.end());
    return bases;
  }

  // Declared before the run, so the zone is already UTC when the run is constructed; stamps are
  // local time and would otherwise depend on the machine.
  testkit::ScopedTimeZone zone_{"UTC"};
  testkit::TestRun t;
};

// The sizes 60 and 61 stand on either side of the walk's limit, which drops a file of exactly 60
// bytes.
TEST_F(WalkerTest, VisitsOnlyFilesLargerThanAnEmptyPacket) {
  file("A0.PKT", 0);
  file("A59.PKT", 59);
  file("A60.PKT", 60);
  file("A61.PKT", 61);
  file("A5000.PKT", 5000);
  EXPECT_EQ(walk("PKT"), (std::vector<std::string>{"A5000", "A61"}));
}

TEST_F(WalkerTest, MatchesAnywhereInTheUpperCasedNameAndCutsAtTheFirstDot) {
  file("00FF0001.PKT", 100);
  file("PKTLIST.TXT", 100);  // the pattern need not be the extension
  file("abc.pkt", 100);
  file("MiXeD.PkT", 100);
  file("A.B.PKT", 100);
  file(".PKT", 100);          // empty base name
  file("NODOTPKT", 100);      // passed whole
  file("LONGBASENAME.PKT", 100);  // length limits are the visitor's business
  file("x\xE4.pkt", 100);     // only a-z change case
  file("README.TXT", 100);
  file("PKT.", 100);
  // The list is in byte order, with the empty base first and the 0xE4 name last, because
  // std::string compares bytes as unsigned. README.TXT is the one file without the pattern.
  EXPECT_EQ(walk("PKT"), (std::vector<std::string>{"", "00FF0001", "A", "ABC", "LONGBASENAME", "MIXED", "NODOTPKT",
                                                   "PKT", "PKTLIST", "X\xE4"}));
}

// 0xC4 and 0xE4 are the two cases of one letter in Latin-1, so a locale-aware comparison would
// wrongly match the last pattern.
TEST_F(WalkerTest, PatternIsUpperCasedAndHighBytesCompareAsTheyAre) {
  file("abc.pkt", 100);
  file("n\xE4me.dat", 100);
  EXPECT_EQ(walk("pkt"), std::vector<std::string>{"ABC"});
  EXPECT_EQ(walk("\xE4"), std::vector<std::string>{"N\xE4ME"});
  EXPECT_TRUE(walk("\xC4").empty());  // 0xE4 is not a letter to the walk
}

TEST_F(WalkerTest, EmptyPatternVisitsEveryFileOverSixtyBytes) {
  file("ONE.PKT", 61);
  file("two.txt", 200);
  file("THREE", 70);
  file("SMALL.PKT", 60);
  EXPECT_EQ(walk(""), (std::vector<std::string>{"ONE", "THREE", "TWO"}));
}

// REAL.DAT is large enough to be visited, so following LINK.PKT would show up as a visit. It also
// keeps the directory from counting as one without regular files.
TEST_F(WalkerTest, PassesOverDirectoriesAndSymbolicLinks) {
  file("REAL.DAT", 100);
  ASSERT_EQ(mkdir(t.dir.file("SUB.PKT").c_str(), 0755), 0);
  ASSERT_EQ(symlink("REAL.DAT", t.dir.file("LINK.PKT").c_str()), 0);
  ASSERT_EQ(symlink("NOWHERE", t.dir.file("DANGLE.PKT").c_str()), 0);
  EXPECT_TRUE(walk("PKT").empty());
  EXPECT_EQ(walk(""), std::vector<std::string>{"REAL"});
}

TEST_F(WalkerTest, EveryMatchingFileIsVisitedOnceEvenWhenTheVisitorDeletesIt) {
  for (int i = 0; i < 40; ++i) file("F" + std::to_string(i) + ".PKT", 100);
  // Deletes every file it is handed, as the .KLL walk does.
  walk_directory(t.run, "PKT", [this](const char* base, uint32_t stamp) {
    record(base, stamp);
    // Removal goes through the run's own directory object, whose table the walk is stepping
    // through at that moment.
    t.run.platform.dir.remove(std::string(base) + ".PKT");
  });
  std::vector<std::string> bases;
  for (const auto& v : g_visits) bases.push_back(v.first);
  std::sort(bases.begin(), bases.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back("F" + std::to_string(i));
  // Sorted as text like the visits, so F10 comes before F2 in both lists.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bases, expected);
  EXPECT_TRUE(t.dir.list().empty());
}

// Packs a calendar moment the way the walk reports it.
constexpr uint32_t stamp(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
  // Year since 1980, month and day fill the high 16 bits; hour, minute and half seconds the low
  // 16. For 2024-03-15 12:34:56 the halves are 0x586F and 0x645C, giving 0x586F645C.
  return (((y - 1980) << 9 | mo << 5 | d) << 16) | (h << 11 | mi << 5 | s / 2);
}

TEST_F(WalkerTest, StampIsThePackedLocalLastWriteTime) {
  struct Case {
    const char* name;
    int64_t mtime;
    uint32_t expected;
  };
  const Case cases[] = {
      {"A.PKT", 1710506096, stamp(2024, 3, 15, 12, 34, 56)},          // 2024-03-15 12:34:56
      {"B.PKT", 1710506097, stamp(2024, 3, 15, 12, 34, 56)},          // odd second: same unit
      {"C.PKT", 315532800, stamp(1980, 1, 1, 0, 0, 0)},               // the first moment
      {"D.PKT", 86400, stamp(1980, 1, 1, 0, 0, 0)},                   // before 1980: clamped
      {"E.PKT", 2335219200, stamp(2044, 1, 1, 0, 0, 0)},              // 2044: top bit set
      {"F.PKT", 4354819198, stamp(2107, 12, 31, 23, 59, 58)},         // the last moment
      {"G.PKT", 4449513600, stamp(2107, 12, 31, 23, 59, 58)},         // 2111: clamped
  };
  for (const Case& c : cases) {
    file(c.name, 100);
    t.dir.set_mtime(c.name, c.mtime);
  }
  walk_directory(t.run, "PKT", record);
  ASSERT_EQ(g_visits.size(), std::size(cases));
  for (const Case& c : cases) {
    std::string base(c.name, 1);
    // Visits come in the platform's order, so each case is found by its one-letter base name
    // rather than by position.
    auto it = std::find_if(g_visits.begin(), g_visits.end(), [&](const Visit& v) { return v.first == base; });
    ASSERT_NE(it, g_visits.end()) << c.name;
    EXPECT_EQ(it->second, c.expected) << std::hex << c.name << " got " << it->second;
  }
}

TEST_F(WalkerTest, StampFollowsTheLocalTimeZone) {
  // POSIX counts zone offsets positive to the west, hence the minus sign; 12:34:56 UTC must be
  // reported as 14:34:56.
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  file("A.PKT", 100);
  t.dir.set_mtime("A.PKT", 1710506096);  // 2024-03-15 12:34:56 UTC
  walk_directory(t.run, "PKT", record);
  ASSERT_EQ(g_visits.size(), 1u);
  EXPECT_EQ(g_visits[0].second, stamp(2024, 3, 15, 14, 34, 56));
}

}  // namespace
}  // namespace ombra
