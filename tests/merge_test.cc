// End-to-end tests of the merge: packets are written into a fresh directory,
// the real binary runs there, and the packets it leaves and the console text
// it prints are compared with what the merge must produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "expect.h"
#include "files.h"
#include "packets.h"
#include "run_tool.h"

namespace {

using testlib::ConsoleReport;
using testlib::HeaderSpec;
using testlib::MessageSpec;
using testlib::ParsedPacket;
using testlib::TempDir;

constexpr int64_t kT0 = 1700000000;  // 2023-11-14, a plain last-write time
const std::string kTerminator(2, '\0');

// Console texts as they appear without a terminal (CP437 shown as UTF-8).
const std::string kSquare = "\xE2\x96\xA0";  // 0xFE
const std::string kDot = "\xC2\xB7";         // 0xFA

std::string budget_report() {
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "\xE2\x94\x80";
  return kSquare + " Master buffer: 4128768\r\n" + kDot +
         " (Roughly between 252 and 2752 messages, depending on size)\r\n" + kSquare +
         " Fast read buffering enabled\r\n" + kSquare + " Fast write buffering enabled\r\n" + kSquare +
         " Index can hold 3250 messages\r\n" + rule;
}

std::string flush_line(long n) {
  return (n == 0 ? std::string("Nothing in buffer.. ") : std::to_string(n) + " msgs: Sorting.. Writing.. ") +
         "Killing completed sources... Continuing.\r\n";
}

ParsedPacket packet_in(const TempDir& dir, const std::string& name) {
  ParsedPacket p;
  std::string error;
  EXPECT_TRUE(testlib::parse_packet(dir.read(name), &p, &error)) << name << ": " << error;
  return p;
}

std::string netmail(const std::string& subject, const std::string& text = "Hi there\r") {
  MessageSpec m;
  m.subject = subject;
  m.text = text;
  return testlib::make_message(m);
}

std::string echo(const std::string& area, const std::string& subject) {
  return testlib::echo_message(area, subject, "01 Jan 99  10:00:00");
}

// A message of exactly `size` bytes in area TEST, its text padded with a
// pattern that shows any byte copied out of place.
std::string sized_message(const std::string& subject, size_t size) {
  MessageSpec m;
  m.subject = subject;
  m.text = "AREA:TEST\r";
  const size_t fixed = 34 + m.to.size() + m.from.size() + m.subject.size() + 4;  // and four NULs
  for (size_t i = 0; fixed + m.text.size() < size; ++i)
    m.text += (i % 61 == 60) ? '\r' : static_cast<char>('a' + (i * 7 + i / 26) % 26);
  std::string s = testlib::make_message(m);
  EXPECT_EQ(s.size(), size);
  return s;
}

// ---------------------------------------------------------------------------

TEST(Merge, TwoPacketsBecomeOneNamedAfterTheOldest) {
  TempDir dir;
  HeaderSpec old_h;
  old_h.orig_node = 11, old_h.dest_node = 22, old_h.orig_net = 333, old_h.dest_net = 444;
  old_h.year = 2025, old_h.month = 1, old_h.day = 2, old_h.hour = 3, old_h.minute = 4, old_h.second = 5;
  HeaderSpec new_h = old_h;
  new_h.year = 2026, new_h.second = 59, new_h.baud = 9600;
  const std::string c = echo("TEST", "c"), a = echo("TEST", "a"), b = echo("TEST", "b");
  // The older packet has the name that sorts last: age decides, not the name.
  put(dir, "0000000B.PKT", testlib::make_packet(old_h, {c, a}), kT0);
  put(dir, "0000000A.PKT", testlib::make_packet(new_h, {b}), kT0 + 100);

  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("0 - ") + OMBRA_BINARY + "\n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"0000000B.PKT"});
  EXPECT_EQ(dir.read("0000000B.PKT"), testlib::make_header(old_h) + a + b + c + kTerminator);

  char sig[16];
  std::snprintf(sig, sizeof sig, "%x", testlib::header_signature(testlib::make_header(old_h)));
  auto progress = [&](int n, const char* file) {
    return ".   " + std::to_string(n) + " File: " + file + " Signature: " + sig + "\r";
  };
  auto expected = [&](const std::string& catalogue) {
    return "Ombra General-Purpose .PKT file sorter + filter\r\n" + kSquare +
           " No AREAS.BBS found, message filter OFF\r\n"
           "Getting directory of files and their header information.\r\n"
           "(This may take a moment if you have quite a few files.)\r\n" +
           catalogue + kSquare + " 2 files to process.\r\n" + budget_report() +
           "\r\nProcessing 0000000B.PKT.. from 333/11 to 444/22\r\n"
           "Reading 0000000B.PKT\r\n"
           "Reading 0000000A.PKT\r\n" +
           flush_line(3) + kDot + " Time spent: #.# seconds\r\n" + kDot + " messages: 3 in, 3 out.\r\n" + kDot +
           " # per second (average msgs in->out time).\r\n"
           "\r\nRenaming .NEW files to PKT files\r\n" +
           kSquare + " Time spent: #.# seconds\r\n" + kSquare + " messages: 3 in, 3 out.\r\n" + kSquare +
           " # per second (average msgs in->out time, including overhead).\r\n\r\n";
  };
  // The catalogue lists the files in the order the directory yields them.
  const std::string got = testlib::mask_times(r.err);
  EXPECT_TRUE(got == expected(progress(1, "0000000B.PKT") + progress(2, "0000000A.PKT")) ||
              got == expected(progress(1, "0000000A.PKT") + progress(2, "0000000B.PKT")))
      << got;
}

// Packets whose headers differ outside the creation time and baud are never
// merged, even when their signatures are equal.
TEST(Merge, HeadersThatDifferAreNotMerged) {
  struct Case {
    const char* name;
    bool same_signature;
    void (*change)(HeaderSpec&);
  };
  const Case cases[] = {
      {"password, same signature", true,
       [](HeaderSpec& h) {
         // Bytes 26..33: four bytes and their own CRC, which leaves the CRC
         // of the whole header unchanged.
         std::string p = "WXYZ";
         uint32_t c = testlib::crc32_raw(p, 0);
         for (int i = 0; i < 4; ++i) p += static_cast<char>((c >> (8 * i)) & 0xFF);
         h.password = p;
       }},
      {"destination node", false, [](HeaderSpec& h) { h.dest_node = 3; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    HeaderSpec ha, hb;
    tc.change(hb);
    const std::string pa = testlib::make_packet(ha, {echo("TEST", "a")});
    const std::string pb = testlib::make_packet(hb, {echo("TEST", "b")});
    ASSERT_EQ(testlib::header_signature(pa) == testlib::header_signature(pb), tc.same_signature);
    put(dir, "0000000A.PKT", pa, kT0);
    put(dir, "0000000B.PKT", pb, kT0 + 10);

    auto r = run_in(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"0000000A.PKT", "0000000B.PKT"}));
    EXPECT_EQ(dir.read("0000000A.PKT"), pa);
    EXPECT_EQ(dir.read("0000000B.PKT"), pb);
    ConsoleReport rep = testlib::parse_console(r.err);
    ASSERT_EQ(rep.groups.size(), 2u) << r.err;
    EXPECT_EQ(rep.groups[0].packet, "0000000A.PKT");
    EXPECT_EQ(rep.groups[0].reading, std::vector<std::string>{"0000000A.PKT"});
    EXPECT_EQ(rep.groups[1].packet, "0000000B.PKT");
    EXPECT_EQ(rep.groups[1].reading, std::vector<std::string>{"0000000B.PKT"});
    EXPECT_EQ(rep.in, 2);
    EXPECT_EQ(rep.out, 2);
  }
}

// How a group is cut into loads: by the index capacity, by the buffer limit,
// around a message too large to follow the load, and around one larger than
// the whole buffer. Message k (in reading order) has a subject that sorts
// before that of message k - 1, so a sorted load comes out reversed and a
// load of one or two keeps its reading order.
TEST(Merge, LoadsAreCutAndOrderedOneByOne) {
  constexpr size_t kSmall = 120;
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<std::vector<size_t>> packets;  // message sizes, per packet in age order
    std::vector<long> loads;                   // 0: the "Nothing in buffer" flush
  };
  auto many = [](size_t n, size_t size) { return std::vector<size_t>(n, size); };
  const Case cases[] = {
      {"two loads by the index capacity", {many(3000, kSmall), many(300, kSmall)}, {3250, 50}},
      {"index filled by the group's last message", {many(3000, kSmall), many(250, kSmall)}, {3250, 0}},
      // Messages of 50000 bytes are begun at 0, 50000, ... while below
      // 4128768: 83 of them, the last reaching into the headroom.
      {"two loads by the buffer limit", {many(100, 50000)}, {83, 17}},
      // 64 x 64512 ends exactly at the limit: the 65th begins the next load.
      {"load ending exactly at the buffer limit", {many(70, 64512)}, {64, 6}},
      // The second message ends on the last byte of the buffer: it still fits.
      {"message ending at the end of the buffer", {{4128767, 65537, kSmall}}, {2, 1}},
      // The 5 MiB message flushes the load before it, then goes out alone.
      {"70 KiB and 5 MiB messages", {{kSmall, 70 * 1024, kSmall, 5 * kMiB, kSmall}}, {3, 1, 1}},
      // 1.5 MiB does not fit behind three messages of 1 MiB: they are
      // written first, and it is read again into the empty buffer.
      {"message given back to the next load", {{kMiB, kMiB, kMiB}, {3 * kMiB / 2, kSmall}}, {3, 2}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    HeaderSpec h;
    std::vector<std::string> reading;  // every message in reading order
    std::vector<std::string> names;
    for (size_t p = 0; p < tc.packets.size(); ++p) {
      std::vector<std::string> msgs;
      for (size_t size : tc.packets[p]) {
        char subject[8];
        std::snprintf(subject, sizeof subject, "%05zu", 90000 - reading.size());
        msgs.push_back(sized_message(subject, size));
        reading.push_back(msgs.back());
      }
      char name[32];
      std::snprintf(name, sizeof name, "%08zX.PKT", p + 1);
      names.push_back(name);
      put(dir, name, testlib::make_packet(h, msgs), kT0 + 10 * static_cast<int64_t>(p));
    }

    auto r = run_in(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
    ConsoleReport rep = testlib::parse_console(r.err);
    ASSERT_EQ(rep.groups.size(), 1u);
    EXPECT_EQ(rep.groups[0].reading, names);
    EXPECT_EQ(rep.groups[0].loads, tc.loads);
    std::string flushes;
    for (long n : tc.loads) flushes += flush_line(n);
    EXPECT_NE(r.err.find(flushes), std::string::npos) << r.err;
    // Each message is read once and written once.
    const long total = static_cast<long>(reading.size());
    EXPECT_EQ(rep.groups[0].in, total);
    EXPECT_EQ(rep.groups[0].out, total);
    EXPECT_EQ(rep.in, total);
    EXPECT_EQ(rep.out, total);

    std::string expected = testlib::make_header(h);
    size_t at = 0;
    for (long n : tc.loads) {
      std::vector<std::string> load(reading.begin() + at, reading.begin() + at + n);
      if (n >= 3) std::reverse(load.begin(), load.end());
      for (const auto& m : load) expected += m;
      at += n;
    }
    expected += kTerminator;
    EXPECT_EQ(dir.list(), std::vector<std::string>{names[0]});
    const std::string got = dir.read(names[0]);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "merged packet differs";
  }
}

// The empty packet that such a group makes is removed at the end, so that
// they do not pile up run after run.
TEST(Merge, GroupWhoseMessagesAreAllFilteredLeavesNothing) {
  TempDir dir;
  dir.write("AREAS.BBS", "Areas of this node\r\nC:\\MSGS\\OTHER OTHER\r\n");
  HeaderSpec ha, hb;
  hb.year = 2020;
  put(dir, "0000000A.PKT", testlib::make_packet(ha, {echo("TEST", "a"), echo("TEST", "b")}), kT0);
  put(dir, "0000000B.PKT", testlib::make_packet(hb, {echo("TEST", "c")}), kT0 + 10);

  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"AREAS.BBS"}));
  EXPECT_NE(r.err.find("Reading 0000000A.PKT\r\nReading 0000000B.PKT\r\n" + flush_line(0) + kDot + " Time spent: "),
            std::string::npos)
      << r.err;
  ConsoleReport rep = testlib::parse_console(r.err);
  ASSERT_EQ(rep.groups.size(), 1u);
  EXPECT_EQ(rep.groups[0].in, 3);
  EXPECT_EQ(rep.groups[0].out, 0);
  EXPECT_EQ(rep.in, 3);
  EXPECT_EQ(rep.out, 0);
}

TEST(Merge, FilterPassesNetmailAndListedAreas) {
  TempDir dir;
  dir.write("AREAS.BBS", "Areas of this node\r\nC:\\MSGS\\LISTED LISTED\r\n");
  const std::string n2 = netmail("n2");
  const std::string listed = echo("LISTED", "x");
  const std::string other = echo("OTHER", "x");
  const std::string n1 = netmail("n1", "area:OTHER\rlower case is no area line\r");
  const std::string lower = echo("listed", "y");       // the tag is upper-cased before the test
  const std::string blank = echo("LISTED ", "z");      // a trailing blank is part of the tag
  const std::string big = sized_message("big", 5 << 20);  // unlisted: dropped without a flush
  HeaderSpec h;
  put(dir, "0000000A.PKT", testlib::make_packet(h, {n2, listed, big, other, n1, lower, blank}), kT0);

  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(kSquare + " Reading AREAS.BBS to pre-filter packets.\r\n" + kDot + " Total fidonet areas: 1\r\n"),
            std::string::npos)
      << r.err;
  // Netmail (no area) first, then the areas; a tag in capitals before the
  // same tag in lower case.
  EXPECT_EQ(dir.read("0000000A.PKT"), testlib::make_header(h) + n1 + n2 + listed + lower + kTerminator);
  ConsoleReport rep = testlib::parse_console(r.err);
  ASSERT_EQ(rep.groups.size(), 1u);
  EXPECT_EQ(rep.groups[0].loads, std::vector<long>{4});
  EXPECT_EQ(rep.in, 7);
  EXPECT_EQ(rep.out, 4);
}

// Two catalogue entries can name one file: A.PKT and A.XPKT both lead to
// A.PKT. Once the first has consumed it, the second cannot be opened, as a
// source of the group and then as the master of a group of its own.
TEST(Merge, SourceThatCannotBeOpenedIsReportedAndSkipped) {
  TempDir dir;
  HeaderSpec h;
  const std::string pa = testlib::make_packet(h, {echo("TEST", "a")});
  const std::string px = testlib::make_packet(h, {echo("TEST", "x")});
  put(dir, "A.PKT", pa, kT0);
  put(dir, "A.XPKT", px, kT0 + 10);

  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("\r\nProcessing A.PKT.. from 5020/1 to 5020/2\r\nReading A.PKT\r\nCan not open A\r\n" +
                       flush_line(1)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\r\nProcessing A.PKT.. Could not open.\r\n\r\nRenaming"), std::string::npos) << r.err;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"A.PKT", "A.XPKT"}));
  EXPECT_EQ(dir.read("A.PKT"), pa);
  EXPECT_EQ(dir.read("A.XPKT"), px);
}

// A BASE.kll left by an interrupted run may hold messages that never reached
// a merged packet: it is brought back as a packet and merged.
TEST(Merge, LeftoverKllIsRecoveredAndMerged) {
  struct Case {
    const char* name;
    int64_t kll_mtime, pkt_mtime;
    std::string pkt_name;
    std::string recovered_as;
  };
  const Case cases[] = {
      {"own name free", kT0, kT0 + 10, "0000000D.PKT", "0000000C.PKT"},
      {"own name taken", kT0 + 20, kT0, "0000000C.PKT", "00000000.PKT"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    HeaderSpec hk, hp;
    hk.year = 2024;
    const std::string k1 = echo("TEST", "k1"), k2 = echo("TEST", "k2"), early = echo("TEST", "early");
    put(dir, "0000000C.kll", testlib::make_packet(hk, {k2, k1}), tc.kll_mtime);
    put(dir, tc.pkt_name, testlib::make_packet(hp, {early}), tc.pkt_mtime);

    auto r = run_in(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Recovered 0000000C.kll as " + tc.recovered_as + "\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"0000000C.PKT"});
    const HeaderSpec& oldest = tc.kll_mtime < tc.pkt_mtime ? hk : hp;
    EXPECT_EQ(dir.read("0000000C.PKT"), testlib::make_header(oldest) + early + k1 + k2 + kTerminator);
    ConsoleReport rep = testlib::parse_console(r.err);
    EXPECT_EQ(rep.in, 3);
    EXPECT_EQ(rep.out, 3);
  }
}

TEST(Merge, CutMessageAtTheEndOfAPacket) {
  struct Case {
    const char* name;
    size_t size;  // of the third message; 0 for a small one
    size_t kept;  // bytes of it left in the file
    bool reported;
  };
  const Case cases[] = {
      {"cut inside the strings", 0, 34 + 10, true},
      {"cut inside the message header", 0, 20, false},
      // Too large for the buffer, but cut: dropped without flushing the load.
      {"cut before the last NUL of 5 MiB", 5 << 20, (5 << 20) - 1, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    HeaderSpec h;
    const std::string m0 = echo("TEST", "b"), m1 = echo("TEST", "a");
    const std::string m2 = tc.size ? sized_message("c", tc.size) : echo("TEST", "c");
    const std::string header = testlib::make_header(h);
    put(dir, "0000000A.PKT", header + m0 + m1 + m2.substr(0, tc.kept), kT0);

    auto r = run_in(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string line =
        "Truncated message at offset " + std::to_string(header.size() + m0.size() + m1.size()) + " dropped\r\n";
    EXPECT_EQ(r.err.find(line) != std::string::npos, tc.reported) << r.err;
    EXPECT_EQ(dir.read("0000000A.PKT"), header + m0 + m1 + kTerminator);
    ConsoleReport rep = testlib::parse_console(r.err);
    ASSERT_EQ(rep.groups.size(), 1u);
    EXPECT_EQ(rep.groups[0].loads, std::vector<long>{2});
    EXPECT_EQ(rep.in, tc.reported ? 3 : 2);
    EXPECT_EQ(rep.out, 2);
  }
}

// Messages that break the hard limits of other software go, unchanged, to
// the group's quarantine packet instead of the merged one.
TEST(Merge, MessagesOtherSoftwareRefusesAreQuarantined) {
  struct Case {
    const char* name;
    void (*spoil)(MessageSpec&);
    const char* reason;  // nullptr: the message passes
    bool bad_exists = false;
    const char* areas_bbs = nullptr;
  };
  const Case cases[] = {
      {"type 0x02 0x01", [](MessageSpec& m) { m.type_high = 1; }, "message type"},
      {"date field without NUL",
       [](MessageSpec& m) {
         m.date = "01 Jan 99  10:00:00X";
         m.date_raw = true;
       },
       "date field"},
      {"to-name of 36", [](MessageSpec& m) { m.to = std::string(36, 't'); }, "header fields too long"},
      {"from-name of 36", [](MessageSpec& m) { m.from = std::string(36, 'f'); }, "header fields too long"},
      {"subject of 72", [](MessageSpec& m) { m.subject = std::string(72, 's'); }, "header fields too long"},
      {"first fault named", [](MessageSpec& m) { m.type_high = 1, m.subject = std::string(72, 's'); }, "message type"},
      {"longest fields allowed",
       [](MessageSpec& m) {
         m.to = std::string(35, 't'), m.from = std::string(35, 'f'), m.subject = std::string(71, 's');
       },
       nullptr},
      // Larger than the whole buffer: copied from the source, not buffered.
      {"5 MiB message with a subject of 72",
       [](MessageSpec& m) {
         m.subject = std::string(72, 's');
         m.text += std::string(5 << 20, 'x');
       },
       "header fields too long"},
      {"next name when BASE.bad is taken", [](MessageSpec& m) { m.type_high = 1; }, "message type", true},
      {"dropped by the filter first", [](MessageSpec& m) { m.subject = std::string(72, 's'); }, nullptr, false,
       "Areas\r\nC:\\MSGS\\LISTED LISTED\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    HeaderSpec ha, hb;
    ha.year = 2025, hb.year = 2026;
    const std::string g1 = netmail("g1"), g2 = netmail("g2"), g3 = netmail("g3");
    MessageSpec spec;
    spec.subject = "bad";
    spec.text = "AREA:OTHER\rbody\r";
    tc.spoil(spec);
    const std::string bad = testlib::make_message(spec);
    const std::string old_bad = testlib::make_packet(hb, {g2});
    if (tc.bad_exists) dir.write("0000000A.bad", old_bad);
    if (tc.areas_bbs) dir.write("AREAS.BBS", tc.areas_bbs);
    put(dir, "0000000A.PKT", testlib::make_packet(ha, {g1}), kT0);
    put(dir, "0000000B.PKT", testlib::make_packet(hb, {g2, bad, g3}), kT0 + 10);

    auto r = run_in(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ConsoleReport rep = testlib::parse_console(r.err);
    EXPECT_EQ(rep.in, 4);
    const std::string header = testlib::make_header(ha);
    if (!tc.reason) {
      EXPECT_EQ(r.err.find("Quarantined"), std::string::npos) << r.err;
      EXPECT_FALSE(dir.exists("0000000A.bad"));
      const bool passes = !tc.areas_bbs;
      EXPECT_EQ(dir.read("0000000A.PKT"), header + g1 + g2 + g3 + (passes ? bad : "") + kTerminator);
      EXPECT_EQ(rep.out, passes ? 4 : 3);
      continue;
    }
    const std::string line = "Reading 0000000B.PKT\r\nQuarantined message at offset " +
                             std::to_string(58 + g2.size()) + " of 0000000B.PKT (" + tc.reason + ")\r\n" +
                             flush_line(3);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    const std::string quarantine = tc.bad_exists ? "0000000A.b00" : "0000000A.bad";
    EXPECT_EQ(dir.read(quarantine), header + bad + kTerminator);
    if (tc.bad_exists) {
      EXPECT_EQ(dir.read("0000000A.bad"), old_bad) << "a quarantine packet is never touched";
    }
    EXPECT_EQ(dir.read("0000000A.PKT"), header + g1 + g2 + g3 + kTerminator);
    std::vector<std::string> files{"0000000A.PKT", quarantine};
    if (tc.bad_exists) files.push_back("0000000A.bad");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dir.list(), files);
    EXPECT_EQ(rep.out, 3);
  }
}

// A quarantine packet gets its name only once it is whole on the disk, and
// must be on the disk before a source with messages in it is deleted. A
// flush that deletes such a source in mid-group therefore closes the packet,
// and the group's later quarantined messages go to the next free name.
TEST(Merge, QuarantinePacketIsClosedBeforeASourceOfItIsDeleted) {
  struct Case {
    const char* name;
    bool flush_between;  // a message larger than the buffer makes a flush in B
  };
  for (const Case& tc : {Case{"no flush between them", false}, Case{"a flush deletes A between them", true}}) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    HeaderSpec h;
    MessageSpec spoilt;
    spoilt.type_high = 1;
    spoilt.subject = "first";
    const std::string bad1 = testlib::make_message(spoilt);
    spoilt.subject = "second";
    const std::string bad2 = testlib::make_message(spoilt);
    const std::string g1 = netmail("g1");
    const std::string g2 = tc.flush_between ? sized_message("big", 5 << 20) : netmail("g2");
    put(dir, "0000000A.PKT", testlib::make_packet(h, {g1, bad1}), kT0);
    put(dir, "0000000B.PKT", testlib::make_packet(h, {g2, bad2}), kT0 + 10);

    auto r = run_in(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string header = testlib::make_header(h);
    EXPECT_EQ(dir.read("0000000A.PKT"), header + g1 + g2 + kTerminator);
    std::vector<std::string> files{"0000000A.PKT", "0000000A.bad"};
    if (tc.flush_between) {
      EXPECT_EQ(dir.read("0000000A.bad"), header + bad1 + kTerminator);
      EXPECT_EQ(dir.read("0000000A.b00"), header + bad2 + kTerminator);
      files.push_back("0000000A.b00");
    } else {
      EXPECT_EQ(dir.read("0000000A.bad"), header + bad1 + bad2 + kTerminator);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dir.list(), files);
  }
}

// A spool of a few thousand packets in several header groups: every merged
// packet holds exactly the messages of its group, and each load is in order.
TEST(Merge, LargeSpoolKeepsEveryMessageAndOrdersEachLoad) {
  constexpr size_t kPackets = 2000;
  constexpr long kCapacity = 3250;
  const double weights[] = {0.45, 0.30, 0.15, 0.10};
  const char* const areas[] = {"", "ECHO.A", "ECHO.B", "echo.a", "ZZZ"};
  const char* const topics[] = {"Topic", "Re: Topic", "RE: topic", "12:Topic", "Other", "Re: 07:Other", "zeta",
                                "Zeta_"};
  const char* const dates[] = {"01 Jan 99  10:00:00", "01 Jan 99  10:00:02", "15 Jun 05  00:00:00",
                               "28 Feb 26  23:59:58", "15 Jun 05  00:00:00"};
  std::mt19937 rng(20261122);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  struct Source {
    std::string name, header;
    int64_t mtime;
    std::vector<std::string> messages;
  };
  std::map<int, std::vector<Source>> groups;
  std::vector<int64_t> order(kPackets);
  for (size_t i = 0; i < kPackets; ++i) order[i] = static_cast<int64_t>(i);
  std::shuffle(order.begin(), order.end(), rng);
  std::set<std::string> used;
  TempDir dir;
  size_t serial = 0;
  for (size_t i = 0; i < kPackets; ++i) {
    double w = std::uniform_real_distribution<double>(0, 1)(rng);
    int g = 0;
    while (g < 3 && w > weights[g]) w -= weights[g++];
    HeaderSpec h;
    h.orig_node = static_cast<uint16_t>(100 + g);
    h.year = static_cast<uint16_t>(1990 + pick(40)), h.month = static_cast<uint16_t>(pick(12));
    h.second = static_cast<uint16_t>(pick(60)), h.baud = static_cast<uint16_t>(pick(3) * 9600);
    Source s;
    char name[16];
    do std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(rng()));
    while (!used.insert(name).second);
    s.name = name;
    s.header = testlib::make_header(h);
    s.mtime = kT0 + 2 * order[i];
    const size_t n = 3 + pick(8);
    for (size_t k = 0; k < n; ++k) {
      MessageSpec m;
      m.subject = topics[pick(std::size(topics))];
      m.date = dates[pick(std::size(dates))];
      std::string area = areas[pick(std::size(areas))];
      m.text = area.empty() ? "" : "AREA:" + area + "\r";
      m.text += "\x01MSGID: 2:5020/" + std::to_string(pick(4)) + " 0000abcd\r";
      if (pick(3) == 0) m.text += "Quoted .MSGID " + std::to_string(pick(5)) + "\r";
      m.text += "Message " + std::to_string(serial++) + "\r";
      s.messages.push_back(testlib::make_message(m));
    }
    put(dir, s.name, testlib::make_packet(h, s.messages), s.mtime);
    groups[g].push_back(std::move(s));
  }

  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
  ConsoleReport rep = testlib::parse_console(r.err);
  ASSERT_EQ(rep.groups.size(), groups.size());
  std::map<std::string, const testlib::GroupReport*> reports;
  for (const auto& g : rep.groups) reports[g.packet] = &g;

  std::vector<std::string> outputs;
  long total = 0;
  bool several_loads = false;  // the spool is large enough to need them
  for (auto& [g, sources] : groups) {
    SCOPED_TRACE("group " + std::to_string(g));
    std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.mtime < b.mtime; });
    const std::string out_name = sources.front().name;
    outputs.push_back(out_name);
    std::vector<std::string> reading_names, reading;
    for (const Source& s : sources) {
      reading_names.push_back(s.name);
      reading.insert(reading.end(), s.messages.begin(), s.messages.end());
    }
    total += static_cast<long>(reading.size());
    ASSERT_TRUE(reports.count(out_name));
    const testlib::GroupReport& gr = *reports[out_name];
    EXPECT_EQ(gr.reading, reading_names);
    std::vector<long> loads;
    for (long left = static_cast<long>(reading.size()); left > 0; left -= std::min(left, kCapacity))
      loads.push_back(std::min(left, kCapacity));
    if (!reading.empty() && reading.size() % kCapacity == 0) loads.push_back(0);
    EXPECT_EQ(gr.loads, loads);
    several_loads |= loads.size() > 1;
    EXPECT_EQ(gr.in, static_cast<long>(reading.size()));
    EXPECT_EQ(gr.out, static_cast<long>(reading.size()));

    ParsedPacket p = packet_in(dir, out_name);
    EXPECT_EQ(p.header, sources.front().header);
    ASSERT_EQ(p.messages.size(), reading.size());
    size_t at = 0;
    for (long n : gr.loads) {
      std::vector<std::string> want(reading.begin() + at, reading.begin() + at + n), got;
      for (long k = 0; k < n; ++k) got.push_back(p.messages[at + k].bytes);
      if (n < 3) {
        EXPECT_EQ(got, want) << "a small load keeps its reading order";
      } else {
        for (long k = 1; k < n; ++k)
          EXPECT_LE(testlib::reference_compare(p.messages[at + k - 1], p.messages[at + k]), 0)
              << "out of order at message " << at + k;
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_TRUE(got == want) << "load at message " << at << " does not hold the messages read for it";
      }
      at += n;
    }
  }
  EXPECT_TRUE(several_loads);
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(dir.list(), outputs);
  EXPECT_EQ(rep.in, total);
  EXPECT_EQ(rep.out, total);
}

}  // namespace
