// Damaged regions through the real binary: the console shows the first,
// every 65536th and the last progress line of a region, with the offsets of
// the walk one byte at a time; under --quiet and in the log the region is
// one line naming its file.
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "packets.h"

namespace {

using testlib::TempDir;

std::string progress_lines(uint64_t from, uint64_t steps) {
  std::string lines;
  for (uint64_t k = 0; k < steps; ++k)
    if (k == 0 || k % 65536 == 0 || k + 1 == steps)
      lines += "Resynchronizing (grunged pkt?): from " + std::to_string(from) + " to " + std::to_string(from + k) + "\r";
  return lines + "\r\n";
}

class JunkRegion : public ::testing::TestWithParam<size_t> {};

TEST_P(JunkRegion, IsReportedInBoundedLines) {
  const size_t junk = GetParam();
  const std::string first = testlib::echo_message("AREA", "first", "01 Jan 99  10:00:00");
  const std::string second = testlib::echo_message("AREA", "second", "02 Jan 99  10:00:00");
  const std::string header = testlib::make_header();
  const std::string packet = header + first + std::string(junk, 'x') + second + std::string(2, '\0');
  const uint64_t from = header.size() + first.size();
  const std::string region = "from " + std::to_string(from) + " to " + std::to_string(from + junk - 1);

  TempDir dir;
  dir.write("00000001.PKT", packet);
  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  const std::string expected = "Reading 00000001.PKT\r\n" + progress_lines(from, junk) + "2 msgs: Sorting.. ";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_LE(r.err.size(), 4000 + junk / 65536 * 60) << "one line per 64 KiB of damage at most";
  testlib::ParsedPacket merged;
  std::string error;
  ASSERT_TRUE(testlib::parse_packet(dir.read("00000001.PKT"), &merged, &error)) << error;
  ASSERT_EQ(merged.messages.size(), 2u);
  EXPECT_EQ(merged.messages[1].bytes, second);

  // Unattended: one whole line for the region, on the quiet console and in
  // the log, naming the file.
  TempDir again;
  again.write("00000001.PKT", packet);
  auto q = testlib::run_program(OMBRA_BINARY, {"-q", "--log=" + again.file("ombra.log")}, again.path());
  ASSERT_EQ(q.exit_code, 0) << q.err;
  const std::string line = "Resynchronizing (grunged pkt?): " + region + " of 00000001.PKT";
  EXPECT_EQ(q.err, line + "\r\n");
  const std::string log = again.read("ombra.log");
  EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Resynchronizing", log.find("Resynchronizing") + 1), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Sizes, JunkRegion, ::testing::Values(1, 65536, 65537, 10 * 1000 * 1000),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

}  // namespace
