/*
 * Runs the real binary on an empty directory and on two small packets, checking the exit code and
 * then either the exact console text or the files left behind.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "packets.h"

namespace {

using testlib::TempDir;

TEST(Smoke, EmptyDirectoryHasNothingToProcess) {
  TempDir dir;
  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // Standard output starts with the path the program was run by, so the expected text is built
  // from OMBRA_BINARY; that line ends in a bare newline, the next in CR LF.
  EXPECT_EQ(r.out, std::string("0 - ") + OMBRA_BINARY + "\nUnable to open directory\r\n");
  EXPECT_EQ(r.err,
            "Ombra General-Purpose .PKT file sorter + filter\r\n"
            "\xE2\x96\xA0 No AREAS.BBS found, message filter OFF\r\n"
            "Getting directory of files and their header information.\r\n"
            "(This may take a moment if you have quite a few files.)\r\n"
            "\xE2\x96\xA0 0 files to process.\r\n"
            "No files to process.\r\n");
}

TEST(Smoke, TwoPacketsMergeIntoTheOldest) {
  TempDir dir;
  testlib::HeaderSpec h;
  // Subjects run against age, "b" in the older packet and "a" in the newer, so a sort by subject
  // would show as a, b.
  dir.write("00000001.PKT", testlib::make_packet(h, {testlib::echo_message("TEST", "b", "01 Jan 99  10:00:00")}));
  dir.write("00000002.PKT", testlib::make_packet(h, {testlib::echo_message("TEST", "a", "01 Jan 99  10:00:00")}));
  // Set explicitly, 100 seconds apart, because two writes in a row could otherwise get equal times
  // and leave the oldest undefined.
  dir.set_mtime("00000001.PKT", 1700000000);
  dir.set_mtime("00000002.PKT", 1700000100);
  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Comparing the whole listing also proves that the second source is gone and no temporary file
  // remains.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"00000001.PKT"});
  testlib::ParsedPacket p;
  std::string error;
  ASSERT_TRUE(testlib::parse_packet(dir.read("00000001.PKT"), &p, &error)) << error;
  // A load of two keeps its reading order: oldest packet first.
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].subject, "b");
  EXPECT_EQ(p.messages[1].subject, "a");
}

}  // namespace
