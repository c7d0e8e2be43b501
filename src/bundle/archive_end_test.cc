#include "bundle/archive_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_writer.h"
#include "common/crc32.h"
#include "packets.h"

namespace ombra {
namespace {

bool ended(const std::string& file) {
  const std::string head = file.substr(0, kArchiveHeadBytes);
  const std::string tail = file.substr(file.size() > kArchiveTailBytes ? file.size() - kArchiveTailBytes : 0);
  return archive_ended(head, tail, file.size());
}

std::vector<testlib::BundleMember> packets() {
  std::vector<testlib::BundleMember> members;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> messages;
    for (int m = 0; m < 4; ++m)
      messages.push_back(testlib::echo_message("TEST", "Subject", "01 Jan 99  10:00:00",
                                               "text " + std::to_string(i) + "-" + std::to_string(m) + "\r"));
    members.push_back({"p" + std::to_string(i) + ".pkt", testlib::make_packet({}, messages)});
  }
  return members;
}

// Archives as libarchive writes them: whole, an archive ends where its
// format says (or, for formats without an end mark, never); cut anywhere,
// none ends.
TEST(ArchiveEnd, WholeArchivesEndAndCutOnesDoNot) {
  struct Case {
    const char* format;
    const char* filter;
    bool ends_whole;
  };
  const Case cases[] = {
      {"zip", "", true},   {"ustar", "", true}, {"gnutar", "", true}, {"pax", "", true},        {"7zip", "", true},
      {"cpio", "", false}, {"newc", "", false}, {"ar", "", false},    {"ustar", "gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.filter);
    const std::string whole = testlib::make_archive(c.format, packets(), c.filter);
    EXPECT_EQ(ended(whole), c.ends_whole);
    for (size_t cut = 1; cut < whole.size(); cut += cut < 64 ? 1 : 37) {
      ASSERT_FALSE(ended(whole.substr(0, cut))) << "cut at " << cut << " of " << whole.size();
    }
  }
}

// A tar archive that a writer has put whole members into, with no end
// blocks yet, does not end: the archive library reads it to its end as if
// it were whole.
TEST(ArchiveEnd, TarCutAtAMemberBoundaryDoesNotEnd) {
  std::vector<testlib::BundleMember> members = packets();
  const std::string whole = testlib::make_archive("ustar", members);
  members.pop_back();
  const std::string two = testlib::make_archive("ustar", members);
  ASSERT_EQ(whole.compare(0, two.size() - 1024, two, 0, two.size() - 1024), 0);
  EXPECT_FALSE(ended(two.substr(0, two.size() - 1024)));
  EXPECT_FALSE(ended(two.substr(0, two.size() - 512)));
  EXPECT_TRUE(ended(two));
}

// Formats the tests cannot write with libarchive, by their own layout.
TEST(ArchiveEnd, EndMarksOfRar5LhaAndCab) {
  const std::string rar5_magic("Rar!\x1A\x07\x01\x00", 8);
  std::string end_block("\0\0\0\0\x03\x05\x04\x00", 8);
  const uint32_t crc = crc32_update(kCrcStart, end_block.data() + 4, 4) ^ 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) end_block[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
  const std::string rar5_body = rar5_magic + std::string(100, 'x');
  EXPECT_TRUE(ended(rar5_body + end_block));
  EXPECT_FALSE(ended(rar5_body));
  std::string broken = rar5_body + end_block;
  broken[broken.size() - 8] ^= 1;
  EXPECT_FALSE(ended(broken)) << "an end block whose CRC does not match";
  const std::string rar4 = std::string("Rar!\x1A\x07\x00", 7) + std::string(100, 'x') + end_block;
  EXPECT_FALSE(ended(rar4)) << "RAR 4 has no end mark to trust";

  const std::string lha = std::string("\x20\x00-lh5-", 7) + std::string(50, 'x');
  EXPECT_TRUE(ended(lha + std::string(1, '\0')));
  EXPECT_FALSE(ended(lha));

  std::string cab = "MSCF" + std::string(60, 'x');
  const uint32_t size = static_cast<uint32_t>(cab.size());
  for (int i = 0; i < 4; ++i) cab[8 + static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
  EXPECT_TRUE(ended(cab));
  EXPECT_FALSE(ended(cab.substr(0, cab.size() - 1)));
  EXPECT_FALSE(ended("no archive at all, whatever its tail"));
}

}  // namespace
}  // namespace ombra
