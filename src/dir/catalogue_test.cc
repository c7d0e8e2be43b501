#include "dir/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "packets.h"
#include "test_support.h"

namespace ombra {
namespace {

// Bit-at-a-time CRC-32 register, no final inversion.
uint32_t slow_crc(const std::string& s) {
  uint32_t reg = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    // Each byte enters at the low end of the register, and the polynomial is in its reflected
    // form, so the bits leave to the right.
    reg ^= c;
    for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0);
  }
  return reg;
}

uint32_t expected_signature(const testlib::HeaderSpec& h) {
  std::string bytes = testlib::make_header(h);
  // Bytes 4 to 17 of the header do not count towards the signature, so two packets that differ
  // only there belong to the same group.
  std::memset(bytes.data() + 4, 0, 14);
  return slow_crc(bytes);
}

std::string packet_with(const testlib::HeaderSpec& h) {
  // One message is enough, since the catalogue takes the type and signature from the header alone.
  return testlib::make_packet(h, {testlib::echo_message("AREA1", "subject", "01 Jan 99  10:00:00")});
}

const char kIntro[] =
    "Getting directory of files and their header information.\r\n"
    "(This may take a moment if you have quite a few files.)\r\n";

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(t.run.cmd.packet_ext, "PKT");
  }

  void packet(const std::string& name, const testlib::HeaderSpec& h = {}, int64_t mtime = 1000000000) {
    t.dir.write(name, packet_with(h));
    // Set after the write, which would otherwise leave the current time on the file.
    t.dir.set_mtime(name, mtime);
  }

  // Names in table order, entries with an empty name included; a test that checks the sorting must
  // compare this result as it stands.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < t.run.catalogue.count; ++i) v.push_back(t.run.catalogue.entries[i].name);
    return v;
  }

  // The console between the introduction and the closing count, as lines
  // ending in CR or CR LF, sorted; the progress numbers must run 1, 2, ...
  std::vector<std::string> body_lines(uint32_t total) {
    // Progress numbers follow the walk while the lines are compared sorted, so each number is
    // checked here and then replaced: ".   2 File:" becomes ". # File:". A line about a refused
    // file has no number and does not advance the count.
    const std::string& c = t.console.text;
    const std::string tail = "\xFE " + std::to_string(total) + " files to process.\r\n";
    EXPECT_EQ(c.rfind(kIntro, 0), 0u) << c;
    EXPECT_TRUE(c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0) << c;
    std::string body = c.substr(std::strlen(kIntro), c.size() - std::strlen(kIntro) - tail.size());
    std::vector<std::string> lines;
    unsigned next = 1;
    for (size_t pos = 0; pos < body.size();) {
      size_t cr = body.find('\r', pos);
      // Text left without a CR becomes the last line, so stray output shows up in the comparison
      // and the loop still ends.
      if (cr == std::string::npos) cr = body.size() - 1;
      // A LF right after the CR belongs to the same line; a CR alone ends a progress redraw.
      size_t end = cr + 1 + (cr + 1 < body.size() && body[cr + 1] == '\n' ? 1 : 0);
      std::string line = body.substr(pos, end - pos);
      if (line.rfind(". ", 0) == 0) {
        char number[8];
        std::snprintf(number, sizeof number, "%3u", next++);
        EXPECT_EQ(line.substr(2, 3), number) << line;
        line.replace(2, 3, "#");
      }
      lines.push_back(line);
      pos = end;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Declared before the run, so the zone is set before the run is built and outlives it.
  testkit::ScopedTimeZone zone_{"UTC"};
  testkit::TestRun t;
};

TEST_F(CatalogueTest, ProgressLineShowsCountNameAndSignature) {
  // A header whose signature has a zero top digit shows that no leading zero is printed.
  testlib::HeaderSpec h;
  // Tries origin nodes until the signature is below 0x10000000, that is, has at most seven hex
  // digits. This works because the node lies outside the bytes that expected_signature clears.
  for (h.orig_node = 0; expected_signature(h) >= 0x10000000u; ++h.orig_node) {
  }
  packet("ab.pkt", h);
  ASSERT_TRUE(build_catalogue(t.run));
  char sig[16];
  std::snprintf(sig, sizeof sig, "%x", expected_signature(h));
  // The name comes back in upper case and right-aligned in 12 columns, so AB.PKT gets six spaces
  // of padding. Its line ends in CR only, and the closing count follows directly.
  EXPECT_EQ(t.console.text, std::string(kIntro) + ".   1 File:       AB.PKT Signature: " + sig + "\r\xFE 1 files to process.\r\n");
  ASSERT_EQ(t.run.catalogue.count, 1u);
  EXPECT_STREQ(t.run.catalogue.entries[0].name, "AB");
  EXPECT_EQ(t.run.catalogue.entries[0].signature, expected_signature(h));
}

TEST_F(CatalogueTest, TakesTypeTwoPacketsWithShortEnoughNamesOnly) {
  testlib::HeaderSpec good, type_high, type_zero;
  // The low byte of this type is 2, so a check that looked at that byte alone would let the packet
  // in.
  type_high.type = 0x0102;  // bytes 0x02 0x01
  type_zero.type = 0;
  packet("ABCDEFGH.PKT", good);      // eight characters: the limit
  packet("ABCDEFGHI.PKT", good);     // nine: too long
  packet("lower.pkt", good);
  packet("TYPE21.PKT", type_high);
  packet("TYPE0.PKT", type_zero);
  packet("NOPKT.PKTX", good);        // leads to NOPKT.PKT, which does not exist
  packet("SHORT.PKTX", good);        // leads to SHORT.PKT, shorter than a header
  // One byte short of the 58-byte packet header: read_head returns less than was asked for, and
  // the file is passed over without a console line.
  t.dir.write("SHORT.PKT", packet_with(good).substr(0, 57));
  packet("TWICE.PKT", good);         // reached twice: as itself and through TWICE.XPKT
  packet("TWICE.XPKT", good);
  ASSERT_TRUE(build_catalogue(t.run));

  std::vector<std::string> got = names();
  std::sort(got.begin(), got.end());
  // catalogue_file does not look for a name it already has, so TWICE takes two entries and two
  // progress numbers.
  EXPECT_EQ(got, (std::vector<std::string>{"ABCDEFGH", "LOWER", "TWICE", "TWICE"}));
  for (uint32_t i = 0; i < t.run.catalogue.count; ++i)
    EXPECT_EQ(t.run.catalogue.entries[i].signature, expected_signature(good));

  char sig[16];
  std::snprintf(sig, sizeof sig, "%x", expected_signature(good));
  const std::string tail = std::string(" Signature: ") + sig + "\r";
  std::vector<std::string> expected = {
      ". # File: ABCDEFGH.PKT" + tail,
      ". # File:    LOWER.PKT" + tail,
      ". # File:    TWICE.PKT" + tail,
      ". # File:    TWICE.PKT" + tail,
      "Filename: ABCDEFGHI.PKT is too long; DOS name limitations are in effect.\r\n",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(body_lines(4), expected);
}

// A packet without its terminator waits while it changed less than ten
// minutes before the run started; at ten minutes it is taken.
TEST_F(CatalogueTest, AnUnterminatedPacketWaitsUntilTenMinutesPassed) {
  const int64_t started = 1700000000;
  t.run.counters.started_at = started;
  const std::string unterminated = packet_with({}).substr(0, packet_with({}).size() - 2);
  struct Case {
    const char* name;
    int64_t age;
    bool taken;
  } cases[] = {{"AGE599.PKT", 599, false}, {"AGE600.PKT", 600, true}, {"AGE601.PKT", 601, true}};
  for (const Case& c : cases) {
    t.dir.write(c.name, unterminated);
    t.dir.set_mtime(c.name, started - c.age);
  }
  ASSERT_TRUE(build_catalogue(t.run));
  std::vector<std::string> got = names();
  for (const Case& c : cases) {
    const std::string base = std::string(c.name).substr(0, std::string(c.name).find('.'));
    EXPECT_EQ(std::count(got.begin(), got.end(), base), c.taken ? 1 : 0) << c.name;
    EXPECT_EQ(t.console.text.find(std::string("Skipped ") + c.name) == std::string::npos, c.taken) << c.name;
  }
}

TEST_F(CatalogueTest, DotFileIsCountedButNeverLive) {
  packet(".PKT");
  packet("REAL.PKT");
  ASSERT_TRUE(build_catalogue(t.run));
  ASSERT_EQ(t.run.catalogue.count, 2u);
  char sig[16];
  std::snprintf(sig, sizeof sig, "%x", expected_signature({}));
  std::vector<std::string> expected = {std::string(". # File:         .PKT Signature: ") + sig + "\r",
                                       std::string(". # File:     REAL.PKT Signature: ") + sig + "\r"};
  EXPECT_EQ(body_lines(2), expected);
  static std::vector<std::string> visited;
  visited.clear();
  for_each_entry(
      t.run, [](ombra::Run&, CatalogueEntry& entry) { visited.push_back(entry.name); }, 0);
  EXPECT_EQ(visited, std::vector<std::string>{"REAL"});
}

TEST_F(CatalogueTest, OrdersOldestFirstThenByName) {
  // The stamp keeps the year since 1980 in its top seven bits, so from 2044 on the top bit is set.
  // Compared as signed numbers, Y2044 and Y2107 would come before ANCIENT.
  packet("Y2044.PKT", {}, 2335219200);  // 2044-01-01: stamp with the top bit set
  packet("Y2107.PKT", {}, 4354819198);
  packet("MID.PKT", {}, 1900000000);    // 2030
  packet("ZZ.PKT", {}, 1000000000);     // 2001-09-09 01:46:40
  // Stamps count in units of two seconds: 01:46:40 and 01:46:41 give the same one, so AA comes
  // before MM and ZZ by name although it is a second newer.
  packet("AA.PKT", {}, 1000000001);     // the same two-second unit as ZZ
  packet("MM.PKT", {}, 1000000000);
  packet("OLD.PKT", {}, 946684800);     // 2000-01-01
  packet("ANCIENT.PKT", {}, 86400);     // 1970: counts as 1980
  packet("LATER.PKT", {}, 1000000002);  // the next unit
  ASSERT_TRUE(build_catalogue(t.run));
  EXPECT_EQ(names(), (std::vector<std::string>{"ANCIENT", "OLD", "AA", "MM", "ZZ", "LATER", "MID", "Y2044", "Y2107"}));
}

TEST_F(CatalogueTest, CompareStampsIsUnsignedThenByName) {
  struct Case {
    CatalogueEntry a, b;
    int sign;
  };
  const Case cases[] = {
      {{"A", 0, 0x10000000}, {"B", 0, 0x90000000}, -1},  // 2044 and on sorts after older stamps
      {{"A", 0, 0x90000000}, {"B", 0, 0x10000000}, 1},
      {{"B", 0, 5}, {"A", 0, 5}, 1},
      {{"A", 0, 5}, {"B", 0, 5}, -1},
      {{"A", 1, 5}, {"A", 2, 5}, 0},
      {{"A", 0, 4}, {"B", 0, 5}, -1},
  };
  for (const Case& c : cases) {
    int r = compare_stamps(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.name << std::hex << c.a.stamp << " " << c.b.name << c.b.stamp;
  }
}

TEST_F(CatalogueTest, RefusedStorageEndsTheRun) {
  packet("A.PKT");
  t.allocator.refuse = [](size_t) { return true; };
  const RunStep step = build_catalogue(t.run);
  EXPECT_FALSE(step);
  EXPECT_EQ(step.exit_code(), 1);
  EXPECT_EQ(t.console.text, "Could not allocate directory information table\r\n");
}

TEST_F(CatalogueTest, HoldsAtMost3200Entries) {
  // One file more than the table holds. The names have exactly eight digits, the longest base name
  // accepted, so none is refused for its length.
  for (int i = 0; i < 3201; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08d.PKT", i);
    packet(name);
  }
  ASSERT_TRUE(build_catalogue(t.run));
  ASSERT_EQ(t.run.catalogue.count, 3200u);
  // Which file is left out depends on the walk, so the test checks the count, that no name is
  // there twice, and that numbering stops at 3200.
  std::vector<std::string> got = names();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_NE(t.console.text.find(". 3200 File: "), std::string::npos);
  EXPECT_EQ(t.console.text.find(". 3201 File: "), std::string::npos);
  EXPECT_NE(t.console.text.find("\xFE 3200 files to process.\r\n"), std::string::npos);
}

// Nested iterations: the outer visitor starts an inner one over its
// signature, whose visitor consumes every entry it is handed.
std::string g_trace;
ptrdiff_t g_last_visited = -1;

void consume(Run& run, CatalogueEntry& entry) {
  g_trace += " i:" + std::string(entry.name);
  g_last_visited = &entry - run.catalogue.entries;  // the table's own entry
  entry.name[0] = 0;
}

void begin_group(Run& run, CatalogueEntry& entry) {
  g_trace += " o:" + std::string(entry.name);
  g_last_visited = &entry - run.catalogue.entries;
  for_each_entry(run, consume, entry.signature);
}

TEST_F(CatalogueTest, NestedIterationsKeepTheirOwnPositionsAndSkipConsumedEntries) {
  struct Case {
    std::vector<CatalogueEntry> entries;
    const char* trace;
    ptrdiff_t last_visited;  // the entry the innermost iteration visited last
  };
  const Case cases[] = {
      {{{"A", 1, 0}, {"B", 2, 0}, {"", 1, 0}, {"C", 1, 0}, {"D", 3, 0}, {"E", 2, 0}},
       " o:A i:A i:C o:B i:B i:E o:D i:D",
       4},
      // A group whose signature is 0 is offered every live entry.
      {{{"A", 1, 0}, {"Z", 0, 0}, {"B", 2, 0}, {"Y", 0, 0}}, " o:A i:A o:Z i:Z i:B i:Y", 3},
  };
  for (const Case& c : cases) {
    std::vector<CatalogueEntry> table = c.entries;
    t.run.catalogue.entries = table.data();
    t.run.catalogue.count = static_cast<uint32_t>(table.size());
    g_trace.clear();
    for_each_entry(t.run, begin_group, 0);
    EXPECT_EQ(g_trace, c.trace);
    for (const CatalogueEntry& e : table) EXPECT_EQ(e.name[0], 0);
    EXPECT_EQ(g_last_visited, c.last_visited);
    t.run.catalogue.entries = nullptr;
  }
}

TEST_F(CatalogueTest, IterationFiltersBySignatureAndZeroMeansAll) {
  std::vector<CatalogueEntry> table = {{"A", 7, 0}, {"B", 8, 0}, {"", 7, 0}, {"C", 7, 0}};
  t.run.catalogue.entries = table.data();
  t.run.catalogue.count = 4;
  static std::string seen;
  auto note = [](ombra::Run&, CatalogueEntry& entry) { seen += entry.name; };
  struct Case {
    uint32_t signature;
    const char* seen;
  };
  for (const Case& c : {Case{7, "AC"}, Case{8, "B"}, Case{9, ""}, Case{0, "ABC"}}) {
    seen.clear();
    for_each_entry(t.run, note, c.signature);
    EXPECT_EQ(seen, c.seen) << c.signature;
  }
  t.run.catalogue.entries = nullptr;
}

}  // namespace
}  // namespace ombra
