#include "run/merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dir/catalogue.h"
#include "packets.h"
#include "param_name.h"
#include "run/group_progress.h"
#include "run/phases.h"
#include "run/quarantine.h"
#include "test_support.h"

namespace ombra {
namespace {

using testlib::HeaderSpec;
using testlib::MessageSpec;

constexpr int64_t kT0 = 1700000000;  // a plain last-write time
const std::string kTerminator(2, '\0');

// A netmail message whose subject orders it in a load.
std::string netmail(const std::string& subject, size_t text_size = 8) {
  MessageSpec m;
  m.subject = subject;
  m.text = std::string(text_size, 'x') + "\r";
  return testlib::make_message(m);
}

// A message other software would refuse: its type's high byte is not 0.
std::string spoilt(const std::string& subject) {
  MessageSpec m;
  m.subject = subject;
  m.type_high = 1;
  return testlib::make_message(m);
}

std::string flushed(int messages) {
  return (messages ? std::to_string(messages) + " msgs: Sorting.. Writing.. " : std::string("Nothing in buffer.. ")) +
         "Killing completed sources... Continuing.\r\n";
}

std::string reading(const std::string& base) { return "Reading " + base + ".PKT\r\n"; }

std::string quarantined(uint64_t offset, const std::string& base) {
  return "Quarantined message at offset " + std::to_string(offset) + " of " + base + ".PKT (message type)\r\n";
}

/// A merger over a temporary directory, with a master buffer of
/// `master_size` bytes whose loads end `headroom` bytes before its end, and
/// an index of `index_size` entries: small enough for a few messages to
/// fill them.
class MergerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::strcpy(t.run.cmd.packet_ext, "PKT"); }

  void budget(uint32_t master_size, uint32_t headroom, uint32_t index_size) {
    BufferLimits& l = t.run.buffers.limits;
    l.master_max = l.master_floor = master_size;
    l.master_slack = 0;
    l.headroom = headroom;
    l.index_max = l.index_min = index_size;
    ASSERT_TRUE(allocate_buffers(t.run)) << t.console.text;
  }

  // A source packet of the one header every test uses, its age by `order`.
  void source(const std::string& base, const std::vector<std::string>& messages, int order) {
    testlib::put(t.dir, base + ".PKT", testlib::make_packet(header, messages), kT0 + order);
  }

  // Merges the catalogue's groups and waits for the background work; the
  // console text of the merge, from the first group's "Reading" line to
  // its statistics.
  std::string merge() {
    if (!t.run.buffers.master_buffer) budget(4096, 1024, 100);
    EXPECT_TRUE(build_catalogue(t.run)) << t.console.text;
    const size_t from = t.console.text.size();
    const MergeContext m = merge_context(t.run);
    for_each_entry(
        t.run.catalogue,
        [this, &m](CatalogueEntry& entry) {
          if (!write_failed) write_failed = merge_group(m, entry) == GroupOutcome::kStopped;
        },
        0);
    if (!settle_closing_group(m)) write_failed = true;
    remove_ended_records(t.run);
    std::string text = t.console.text.substr(from);
    const size_t begin = text.find("Reading ");
    const size_t end = text.find("\xFA Time spent");
    if (begin == std::string::npos) return text;
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  HeaderSpec header;
  const std::string head = testlib::make_header(header);
  testkit::TestRun t;
  bool write_failed = false;  // a group stopped, and no further one started
};

// What fills a load, and what the merger does then: writes the load in
// order and deletes the sources it consumed, before it reads on.
struct LoadCase {
  std::string name;
  uint32_t master_size, headroom, index_size;
  std::vector<std::vector<std::string>> sources;  // messages of 0000000A.PKT, 0000000B.PKT, … oldest first
  std::string console;                            // from the first "Reading" line
  std::string merged;                             // 0000000A.new's messages
};

class MergerLoads : public MergerTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(MergerLoads, WritesEachLoadInOrderAndDeletesItsSources) {
  const LoadCase& c = GetParam();
  budget(c.master_size, c.headroom, c.index_size);
  for (size_t i = 0; i < c.sources.size(); ++i)
    source(std::string("0000000") + static_cast<char>('A' + i), c.sources[i], static_cast<int>(i));
  EXPECT_EQ(merge(), c.console);
  EXPECT_EQ(t.dir.read("0000000A.new"), head + c.merged + kTerminator);
  EXPECT_EQ(t.dir.list(), std::vector<std::string>{"0000000A.new"}) << "every source consumed";
  EXPECT_FALSE(write_failed);
  EXPECT_EQ(t.run.counters.messages_in, t.run.counters.messages_out) << "a message given back counts once";
}

// A load of three or more messages is sorted; a shorter one keeps its order.
const std::string a = netmail("a"), b = netmail("b"), c = netmail("c"), d = netmail("d"), e = netmail("e");
const std::string mid = netmail("mid", 1000), big = netmail("big", 2000), bigger = netmail("bigger", 2500);
const std::string huge = netmail("huge", 5000);

INSTANTIATE_TEST_SUITE_P(
    Table, MergerLoads,
    ::testing::Values(LoadCase{"one load for the group",
                               4096,
                               1024,
                               100,
                               {{c, a}, {b}},
                               reading("0000000A") + reading("0000000B") + flushed(3),
                               a + b + c},
                      // The load in the buffer is written before the next message is read.
                      LoadCase{"a full index is written inside a source",
                               4096,
                               1024,
                               3,
                               {{d, c, b, a}, {e}},
                               reading("0000000A") + flushed(3) + reading("0000000B") + flushed(2),
                               b + c + d + a + e},
                      LoadCase{"a load past the buffer limit is written before the next message is read",
                               4096,
                               1024,
                               100,
                               {{big, mid, a}, {b}},
                               reading("0000000A") + flushed(2) + reading("0000000B") + flushed(2),
                               big + mid + a + b},
                      // Past the limit a message still fits behind the load, up to the
                      // buffer's end; one that does not is given back and read again at
                      // the start of the buffer once the load is written.
                      LoadCase{"a message that does not fit behind the load is given back",
                               4096,
                               0,
                               100,
                               {{big, bigger, a}},
                               reading("0000000A") + flushed(1) + flushed(2),
                               big + bigger + a},
                      // Larger than the whole buffer: a load of its own, copied from the
                      // source.
                      LoadCase{"a message larger than the buffer is copied straight",
                               4096,
                               1024,
                               100,
                               {{b, huge, a}},
                               reading("0000000A") + flushed(1) + flushed(1) + flushed(1),
                               b + huge + a}),
    [](const auto& info) { return testlib::numbered_name(info.index, info.param.name); });

// The quarantine packet: named once whole, on the disk before a source of
// it is deleted, under the next free name when one is taken.
struct QuarantineCase {
  std::string name;
  std::vector<std::vector<std::string>> sources;
  std::vector<std::string> taken;                            // quarantine names another program's files hold
  std::string console;                                       // from the first "Reading" line
  std::string merged;                                        // 0000000A.new's messages
  std::vector<std::pair<std::string, std::string>> packets;  // quarantine packets made and their messages
};

class MergerQuarantine : public MergerTest, public ::testing::WithParamInterface<QuarantineCase> {};

TEST_P(MergerQuarantine, KeepsRefusedMessagesWholeUnderAFreeName) {
  const QuarantineCase& c = GetParam();
  for (const std::string& name : c.taken) t.dir.write(name, "foreign");
  for (size_t i = 0; i < c.sources.size(); ++i)
    source(std::string("0000000") + static_cast<char>('A' + i), c.sources[i], static_cast<int>(i));
  EXPECT_EQ(merge(), c.console);
  EXPECT_EQ(t.dir.read("0000000A.new"), head + c.merged + kTerminator);
  std::vector<std::string> files{"0000000A.new"};
  for (const std::string& name : c.taken) {
    EXPECT_EQ(t.dir.read(name), "foreign") << name << " is never touched";
    files.push_back(name);
  }
  for (const auto& [name, messages] : c.packets) {
    EXPECT_EQ(t.dir.read(name), head + messages + kTerminator) << name;
    files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(t.dir.list(), files);
  EXPECT_FALSE(write_failed);
}

const std::string bad1 = spoilt("bad1"), bad2 = spoilt("bad2");

INSTANTIATE_TEST_SUITE_P(
    Table, MergerQuarantine,
    ::testing::Values(QuarantineCase{"named at the group's end",
                                     {{a, bad1}, {bad2, b}},
                                     {},
                                     reading("0000000A") + quarantined(58 + a.size(), "0000000A") +
                                         reading("0000000B") + quarantined(58, "0000000B") + flushed(2),
                                     a + b,
                                     {{"0000000A.bad", bad1 + bad2}}},
                      QuarantineCase{"the next free name",
                                     {{bad1, a}},
                                     {"0000000A.bad", "0000000A.b00"},
                                     reading("0000000A") + quarantined(58, "0000000A") + flushed(1),
                                     a,
                                     {{"0000000A.b01", bad1}}},
                      // The flush that deletes A puts its quarantined message on the disk
                      // first, under its name; B's goes to a packet of its own.
                      QuarantineCase{"a flush deleting a source of it names it",
                                     {{a, bad1}, {huge, bad2}},
                                     {},
                                     reading("0000000A") + quarantined(58 + a.size(), "0000000A") +
                                         reading("0000000B") + flushed(1) + flushed(1) +
                                         quarantined(58 + huge.size(), "0000000B") + flushed(0),
                                     a + huge,
                                     {{"0000000A.bad", bad1}, {"0000000A.b00", bad2}}}),
    [](const auto& info) { return testlib::numbered_name(info.index, info.param.name); });

// A consumed source that cannot take its .kll name stops the group: BASE.new
// is cut back to what reached the disk, the sources read get their names
// back, and the unnamed quarantine packet goes without ever being seen.
TEST_F(MergerTest, StoppedGroupGivesItsSourcesBackAndDropsItsQuarantine) {
  source("0000000A", {a, bad1}, 0);
  source("0000000B", {b}, 1);
  t.dir.write("0000000B.kll", testlib::make_packet(header, {c}));
  const std::string console = merge();
  EXPECT_EQ(console, reading("0000000A") + quarantined(58 + a.size(), "0000000A") +
                         "Cannot rename 0000000B.PKT to 0000000B.kll: File exists\r\n");
  EXPECT_TRUE(write_failed);
  EXPECT_EQ(t.dir.list(), (std::vector<std::string>{"0000000A.PKT", "0000000B.PKT", "0000000B.kll"}));
  EXPECT_EQ(t.dir.read("0000000A.PKT"), testlib::make_packet(header, {a, bad1}));
}

// The quarantine's state through a group's events: what it holds of the
// source being read is owed once that source is consumed, and not when the
// next source starts; a progress record makes every message owed at once.
TEST_F(MergerTest, QuarantineStateFollowsTheSourcesItHolds) {
  GroupProgress progress;
  const unsigned char* raw_head = reinterpret_cast<const unsigned char*>(head.data());
  Quarantine q(t.directory, "0000000A", raw_head, progress);
  ASSERT_TRUE(q.open());
  const bool unnamed = q.naming() == QuarantineNaming::kUnnamed;
  EXPECT_EQ(q.debt(), QuarantineDebt::kNothing);
  // Its naming stays until it is settled; the debt is checked on its own.
  auto debt_is = [&q, unnamed](QuarantineDebt debt) {
    return q.is_open() && q.naming() == (unnamed ? QuarantineNaming::kUnnamed : QuarantineNaming::kNamed) &&
           q.debt() == debt;
  };
  EXPECT_EQ(q.name(), "0000000A.bad");
  EXPECT_EQ(t.dir.exists("0000000A.bad"), !unnamed) << "an unnamed packet is not seen";

  ASSERT_TRUE(q.file().write(bad1.data(), bad1.size()));
  q.hold_message(false);
  EXPECT_TRUE(debt_is(QuarantineDebt::kReading));
  EXPECT_FALSE(q.owed());
  q.source_started();
  EXPECT_TRUE(debt_is(QuarantineDebt::kNothing)) << "the last source was kept";
  q.hold_message(false);
  q.source_consumed();
  EXPECT_TRUE(debt_is(QuarantineDebt::kOwed));
  EXPECT_TRUE(q.owed());
  q.source_started();
  EXPECT_TRUE(q.owed()) << "owed stays owed";

  q.entry_synced();
  ASSERT_TRUE(q.settle(false));
  EXPECT_EQ(q.entry_unsynced(), unnamed) << "a new name waits for the directory's sync";
  if (unnamed) {
    EXPECT_FALSE(q.is_open()) << "an unnamed packet is closed";
  } else {
    EXPECT_TRUE(q.is_open() && q.naming() == QuarantineNaming::kNamed && q.debt() == QuarantineDebt::kNothing);
  }
  if (unnamed) {
    EXPECT_EQ(t.dir.read("0000000A.bad"), head + bad1 + kTerminator);
  }

  // With a record, a message is owed the moment it is held.
  if (!q.is_open()) {
    ASSERT_TRUE(q.open());
  }
  ASSERT_TRUE(q.file().write(bad2.data(), bad2.size()));
  q.hold_message(true);
  EXPECT_TRUE(q.owed());
  ASSERT_TRUE(q.settle(true));
  EXPECT_FALSE(q.is_open());
  if (unnamed) {
    EXPECT_EQ(t.dir.read("0000000A.b00"), head + bad2 + kTerminator);
  } else {
    EXPECT_EQ(t.dir.read("0000000A.bad"), head + bad1 + bad2 + kTerminator);
  }
}

}  // namespace
}  // namespace ombra
