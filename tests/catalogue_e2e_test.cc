// Runs of the tool over directories of packets: what the catalogue takes and
// reports, and what happens at the start of a run before it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"
#include "run_tool.h"

namespace {

using testlib::HeaderSpec;
using testlib::TempDir;

// Console bytes as they reach a terminal-less run: code page 437 in UTF-8.
const std::string kSquare = "\xE2\x96\xA0";  // 0xFE
const std::string kDot = "\xC2\xB7";         // 0xFA
const std::string kBanner = "Ombra General-Purpose .PKT file sorter + filter\r\n";
const std::string kNoAreas = kSquare + " No AREAS.BBS found, message filter OFF\r\n";
// Printed at the start of each catalogue pass, so tests use it to separate the steps before the
// catalogue from the catalogue itself. A run that needs two passes prints it again.
const std::string kIntro =
    "Getting directory of files and their header information.\r\n"
    "(This may take a moment if you have quite a few files.)\r\n";

// Computes the signature the tool should print: a bitwise CRC-32 over the packet header, with
// bytes 4 to 17 zeroed first. Headers that differ only in those 14 bytes therefore share a
// signature.
uint32_t signature_of(const HeaderSpec& h) {
  std::string bytes = testlib::make_header(h);
  std::memset(bytes.data() + 4, 0, 14);
  uint32_t reg = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    reg ^= c;
    // Reflected form, lowest bit first. The register is returned without the usual final
    // inversion, so the result is the complement of the common CRC-32 value.
    for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0);
  }
  return reg;
}

// The part of a progress line after its number. The name is right-aligned in 12 columns, the
// length of a full 8.3 name, and the signature has no leading zeros. The closing \r is part of the
// text compared.
std::string progress_tail(const std::string& file, const HeaderSpec& h) {
  char line[96];
  std::snprintf(line, sizeof line, " File: %12s Signature: %x\r", file.c_str(), signature_of(h));
  return line;
}

std::string echo(const std::string& subject) {
  return testlib::echo_message("TEST.AREA", subject, "01 Jan 99  10:00:00");
}

// Expected standard output of a run without arguments: entry 0, the program's path, and nothing
// more.
const std::string kEcho = std::string("0 - ") + OMBRA_BINARY + "\n";

TEST(CatalogueRun, ListsEveryTypeTwoPacketAndProcessesThemOldestFirst) {
  TempDir dir;
  struct Packet {
    const char* name;
    const char* built;  // the name the tool gives it
    int64_t mtime;
  };
  // Neither the order here nor the order of names matches the order of times, so only sorting by
  // time gives the expected sequence. 2524608000 is above 2147483647; held in a signed 32-bit
  // integer it would turn negative and put NEW2050.PKT first.
  const Packet packets[] = {
      {"abcd0001.pkt", "ABCD0001.PKT", 1600000000},
      {"ABCD0002.PKT", "ABCD0002.PKT", 1500000000},
      {"MiXd0003.Pkt", "MIXD0003.PKT", 1700000000},
      {"z.pkt", "Z.PKT", 1400000000},
      {"NEW2050.PKT", "NEW2050.PKT", 2524608000},  // 2050: after all the others
  };
  std::vector<std::string> tails;
  for (size_t i = 0; i < std::size(packets); ++i) {
    HeaderSpec h;
    // With equal headers the packets would be merged, as in
    // PacketsBeyondTheTableWaitForASecondPass, and the file list checked below would be shorter.
    h.orig_node = static_cast<uint16_t>(10 + i);  // a group of its own each
    dir.write(packets[i].name, testlib::make_packet(h, {echo(packets[i].name)}));
    // Has to follow the write, which sets the modification time itself.
    dir.set_mtime(packets[i].name, packets[i].mtime);
    tails.push_back(progress_tail(packets[i].built, h));
  }
  HeaderSpec not_type2;
  // The low byte is 2 but the whole 16-bit value is not, so a check of one byte alone would
  // wrongly accept this packet.
  not_type2.type = 0x0102;
  dir.write("TYPE21.PKT", testlib::make_packet(not_type2, {echo("x")}));
  dir.write("EMPTY.PKT", testlib::make_packet({}, {}));  // 60 bytes
  // At 100 bytes it is larger than the empty packet, so its size is not what keeps it out of the
  // count.
  dir.write("README.TXT", std::string(100, 'r'));

  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kEcho);
  const std::string head = kBanner + kNoAreas + kIntro;
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  const std::string count_line = kSquare + " 5 files to process.\r\n";
  const size_t count_at = r.err.find(count_line);
  ASSERT_NE(count_at, std::string::npos) << r.err;

  // One progress line per packet, numbered in the order they were met.
  std::string progress = r.err.substr(head.size(), count_at - head.size());
  std::vector<std::string> seen;
  // Each turn checks the number, keeps the rest of the line and erases it through its \r. For the
  // first line the number is ".   1", five characters, and what is kept starts at " File:". Text
  // without a \r fails the assertion instead of looping forever.
  for (unsigned n = 1; !progress.empty(); ++n) {
    char number[16];
    std::snprintf(number, sizeof number, ". %3u", n);
    ASSERT_EQ(progress.rfind(number, 0), 0u) << progress;
    size_t cr = progress.find('\r');
    ASSERT_NE(cr, std::string::npos);
    seen.push_back(progress.substr(std::strlen(number), cr + 1 - std::strlen(number)));
    progress.erase(0, cr + 1);
  }
  // The order in which a directory yields its entries is not fixed, so both lists are sorted and
  // only their contents are compared.
  std::sort(seen.begin(), seen.end());
  std::sort(tails.begin(), tails.end());
  EXPECT_EQ(seen, tails);

  // Groups begin oldest first.
  std::vector<std::string> processed;
  const std::string processing = "\r\nProcessing ";
  // Takes the name between "Processing " and ".. from ", so "Processing Z.PKT.. from " gives
  // "Z.PKT".
  for (size_t at = r.err.find(processing); at != std::string::npos; at = r.err.find(processing, at + 1)) {
    const size_t name = at + processing.size();
    processed.push_back(r.err.substr(name, r.err.find(".. from ", name) - name));
  }
  EXPECT_EQ(processed,
            (std::vector<std::string>{"Z.PKT", "ABCD0002.PKT", "ABCD0001.PKT", "MIXD0003.PKT", "NEW2050.PKT"}));

  EXPECT_EQ(dir.list(), (std::vector<std::string>{"ABCD0001.PKT", "ABCD0002.PKT", "EMPTY.PKT", "MIXD0003.PKT",
                                                  "NEW2050.PKT", "README.TXT", "TYPE21.PKT", "Z.PKT"}));
  for (const Packet& p : packets) {
    testlib::ParsedPacket parsed;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(dir.read(p.built), &parsed, &error)) << p.built << ": " << error;
    ASSERT_EQ(parsed.messages.size(), 1u);
    // The subject holds the name the file was written under, which ties each upper-case result to
    // its own source, such as Z.PKT to z.pkt.
    EXPECT_EQ(parsed.messages[0].subject, p.name);
  }
}

TEST(CatalogueRun, DirectoryWithoutRegularFilesCannotBeOpened) {
  TempDir dir;
  // Both entries carry the packet extension, so only their kind, a directory and a link to one,
  // can rule them out.
  ASSERT_EQ(mkdir(dir.file("SUB.PKT").c_str(), 0755), 0);
  ASSERT_EQ(symlink("SUB.PKT", dir.file("LINK.PKT").c_str()), 0);
  auto r = run_in(dir);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kEcho + "Unable to open directory\r\n");
  EXPECT_EQ(r.err, kBanner + kNoAreas + kIntro + kSquare + " 0 files to process.\r\nNo files to process.\r\n");

  // Under -q standard output carries nothing.
  r = testlib::run_program(OMBRA_BINARY, {"-q"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // A regular file too small to visit still makes the directory readable.
  dir.write("SMALL.PKT", std::string(10, 's'));
  r = run_in(dir);
  EXPECT_EQ(r.exit_code, 0);
  // Only standard output differs from the first run: the "Unable to open directory" line is gone,
  // while the console text is the same.
  EXPECT_EQ(r.out, kEcho);
  EXPECT_EQ(r.err, kBanner + kNoAreas + kIntro + kSquare + " 0 files to process.\r\nNo files to process.\r\n");
}

TEST(CatalogueRun, TooLongNameIsReportedAndLeftAlone) {
  TempDir dir;
  const std::string packet = testlib::make_packet({}, {echo("s")});
  // Nine characters before the full stop, one more than a DOS name allows.
  dir.write("ABCDEFGHI.PKT", packet);
  auto r = run_in(dir);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kBanner + kNoAreas + kIntro +
                       "Filename: ABCDEFGHI.PKT is too long; DOS name limitations are in effect.\r\n" + kSquare +
                       " 0 files to process.\r\nNo files to process.\r\n");
  EXPECT_EQ(dir.read("ABCDEFGHI.PKT"), packet);
}

TEST(CatalogueRun, AreaListOverTenThousandTagsEndsTheRunBeforeTheCatalogue) {
  TempDir dir;
  std::string areas = "; first line\r\n";
  // Counts from 0 through 10000, which makes 10001 tags, one over the limit.
  for (int i = 0; i <= 10000; ++i) areas += "C:\\MSG\\A" + std::to_string(i) + " AREA" + std::to_string(i) + "\r\n";
  dir.write("AREAS.BBS", areas);
  const std::string packet = testlib::make_packet({}, {echo("s")});
  dir.write("00000001.PKT", packet);
  auto r = run_in(dir);
  EXPECT_EQ(r.exit_code, 254);
  EXPECT_EQ(r.out, kEcho);
  // Compared whole, so the absence of kIntro shows that the catalogue never began.
  EXPECT_EQ(r.err, kBanner + kSquare + " Reading AREAS.BBS to pre-filter packets.\r\n" +
                       "Maximum AREAS.BBS limit is 10000 areas.  Aborting.\r\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"00000001.PKT", "AREAS.BBS"}));
  EXPECT_EQ(dir.read("00000001.PKT"), packet);
}

TEST(CatalogueRun, LeftoversAndNameClashesAreSettledAfterTheAreaListBeforeTheCatalogue) {
  TempDir dir;
  // The area list switches the message filter on. It must name TEST.AREA, the area echo() uses,
  // for the three messages to be kept.
  dir.write("AREAS.BBS", "; first line\r\nC:\\MSG\\TEST TEST.AREA 2:5020/1\r\n");
  HeaderSpec a, b, c;
  // Different origin nodes keep the three packets in separate groups, so each can be found in its
  // own file afterwards.
  a.orig_node = 1;
  b.orig_node = 2;
  c.orig_node = 3;
  dir.write("OLD.kll", testlib::make_packet(a, {echo("from the interrupted run")}));
  dir.write("ABCD.PKT", testlib::make_packet(b, {echo("upper")}));
  dir.write("abcd.pkt", testlib::make_packet(c, {echo("lower")}));
  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string renamed = "Renamed abcd.pkt to ";
  const size_t at = r.err.find(renamed);
  ASSERT_NE(at, std::string::npos) << r.err;
  // The new name is not known beforehand, so it is read from the console: eight upper-case
  // hexadecimal digits and ".PKT", 12 characters.
  const std::string clash_name = r.err.substr(at + renamed.size(), 12);
  for (size_t i = 0; i < 8; ++i) EXPECT_NE(std::string("0123456789ABCDEF").find(clash_name[i]), std::string::npos);
  EXPECT_EQ(clash_name.substr(8), ".PKT");
  // Compared as one prefix, which fixes the order of the steps: area list, recovery of leftovers,
  // renaming of clashes, catalogue.
  const std::string start = kBanner + kSquare + " Reading AREAS.BBS to pre-filter packets.\r\n" + kDot +
                            " Total fidonet areas: 1\r\n"
                            "Recovered OLD.kll as OLD.PKT\r\n" +
                            renamed + clash_name + " (name clash)\r\n" + kIntro;
  EXPECT_EQ(r.err.substr(0, start.size()), start);
  EXPECT_NE(r.err.find(kSquare + " 3 files to process.\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{clash_name, "ABCD.PKT", "AREAS.BBS", "OLD.PKT"}));
  // The first pair spells out its type because the element type of the braced list is deduced from
  // it. The subjects show that abcd.pkt gave way and ABCD.PKT kept its name.
  for (const auto& [file, subject] : {std::pair<std::string, std::string>{"OLD.PKT", "from the interrupted run"},
                                      {"ABCD.PKT", "upper"},
                                      {clash_name, "lower"}}) {
    testlib::ParsedPacket parsed;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(dir.read(file), &parsed, &error)) << file << ": " << error;
    ASSERT_EQ(parsed.messages.size(), 1u) << file;
    EXPECT_EQ(parsed.messages[0].subject, subject) << file;
  }
}

TEST(CatalogueRun, PacketsBeyondTheTableWaitForASecondPass) {
  TempDir dir;
  for (int i = 0; i < 3201; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08d.PKT", i);
    dir.write(name, testlib::make_packet({}, {echo("m" + std::to_string(i))}));
    // Times run from 1000000000 to 1000006400 in steps of two seconds, so no two files tie.
    dir.set_mtime(name, 1000000000 + 2 * i);
  }
  auto r = run_in(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  // The first pass takes a full table, the second the one file left.
  const size_t full = r.err.find(kSquare + " 3200 files to process.\r\n");
  ASSERT_NE(full, std::string::npos);
  // Searching from the first count line onwards finds the second pass, whose numbering starts
  // again at 1.
  EXPECT_NE(r.err.find(kIntro + ".   1 File: ", full), std::string::npos);
  EXPECT_NE(r.err.find(kSquare + " 1 files to process.\r\n", full), std::string::npos);
  EXPECT_EQ(r.err.find(". 3201 File:"), std::string::npos);
  // Two merged packets, of 3200 messages and of one.
  std::vector<size_t> sizes;
  for (const std::string& name : dir.list()) {
    testlib::ParsedPacket parsed;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(dir.read(name), &parsed, &error)) << name << ": " << error;
    sizes.push_back(parsed.messages.size());
  }
  std::sort(sizes.begin(), sizes.end());
  // The sum is 3201, so no message is lost, and the second pass leaves its packet apart from the
  // merged one. Sorting makes the check independent of which file holds which.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 3200}));
}

}  // namespace
