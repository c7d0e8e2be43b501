/*
 * Checks how leftover .kll and .new files get packet names back and how names equal but for case
 * are told apart. The fixture writes files whose bytes begin with their own name and keeps a copy
 * of them in memory. A test lays out such files, runs the recovery or the clash resolution once,
 * then compares the console lines, the names on disk and the bytes with that copy. Free names are
 * checked by form and by absence from the starting set, so no test depends on which number was
 * picked.
 */
#include "dir/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "test_support.h"

namespace ombra {
namespace {

// Splits at CR LF and drops the terminators: "a\r\nb\r\n" gives "a" and "b", an empty text gives
// no lines.
std::vector<std::string> console_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated: " << text.substr(pos);
    // EXPECT_NE does not stop the loop, and npos + 2 would wrap to 1 and scan the text again.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Eight upper-case hexadecimal digits, a full stop and the extension.
bool is_hex_name(const std::string& name, const std::string& ext) {
  // The length is compared first, so name[8] is within the string; for "PKT" it must be 12.
  if (name.size() != 9 + ext.size() || name[8] != '.' || name.compare(9, std::string::npos, ext) != 0) return false;
  return std::all_of(name.begin(), name.begin() + 8,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override { std::strcpy(t.run.cmd.packet_ext, "PKT"); }

  // Files of distinct content, so that a moved file can be recognised; a
  // packet has type 2 in bytes 18-19.
  void file(const std::string& name, size_t size, bool packet = true) {
    std::string data = name + ":";
    // Padded to at least 20 bytes so that bytes 18 and 19 exist even for a 10-byte file; the last
    // resize cuts back to the size asked for. Without the type, both bytes stay '#' for the short
    // names used here.
    data.resize(std::max<size_t>({size, data.size(), 20}), '#');
    if (packet) {
      data[18] = 2;
      data[19] = 0;
    }
    data.resize(size);
    t.dir.write(name, data);
    // Never updated after a rename, so it stays the picture of the directory before the code under
    // test ran.
    contents_.push_back({name, data});
  }
  std::string content_of(const std::string& name) const {
    for (const auto& c : contents_)
      if (c.first == name) return c.second;
    return "";
  }
  // No new name may equal an existing one, ignoring case.
  bool was_free(const std::string& name) const {
    // Names since given up count as taken too, as the starting set is what is searched.
    for (const auto& c : contents_)
      if (upper_copy(c.first) == upper_copy(name)) return false;
    return true;
  }

  testkit::TestRun t;
  std::vector<std::pair<std::string, std::string>> contents_;
};

TEST_F(LeftoversTest, RecoversKilledAndFinishedFilesUnderTheirPacketNames) {
  struct Case {
    const char* name;
    size_t size;
    const char* target;  // "" stays, "*" a free hex name, "?" either BASE.PKT or a hex name
    bool packet = true;
  };
  // The sizes 61 and 60 lie on either side of the limit: NEWONE.new is renamed, EMPTY.new stays.
  const Case cases[] = {
      {"BASE.kll", 100, "BASE.PKT"},
      {"NEWONE.new", 61, "NEWONE.PKT"},
      {"abcd.KLL", 100, "ABCD.PKT"},
      {"EMPTY.new", 60, ""},    // holds no message
      {"TAKEN.kll", 100, "*"},  // taken.pkt is there
      {"taken.pkt", 100, ""},
      {"TWIN.kll", 100, "?"},  // two for one name: one gets it
      {"TWIN.new", 100, "?"},
      {"LONGNAME9.kll", 100, "*"},  // a base the catalogue would refuse
      {"A.B.kll", 100, "*"},        // a base the catalogue could not reach
      {".kll", 100, "*"},
      {"OTHER.PKT", 100, ""},
      {"OTHER.bad", 100, ""},
      // Other software's files: not packets, left alone.
      {"nodelist.new", 100, "", false},
      {"fileecho.kll", 100, "", false},
      {"README.1ST.new", 100, "", false},
      {"SHORT.kll", 60, ""},  // a packet without a message
  };
  for (const Case& c : cases) file(c.name, c.size, c.packet);
  recover_leftovers(t.run);

  std::vector<std::string> lines = console_lines(t.console.text);
  std::vector<std::string> targets;
  for (const Case& c : cases) {
    const std::string prefix = std::string("Recovered ") + c.name + " as ";
    // Found by the old name, so the order of the messages does not matter here.
    auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    if (*c.target == 0) {
      EXPECT_EQ(line, lines.end()) << c.name;
      EXPECT_EQ(t.dir.read(c.name), content_of(c.name)) << c.name;
      continue;
    }
    ASSERT_NE(line, lines.end()) << c.name << "\n" << t.console.text;
    const std::string target = line->substr(prefix.size());
    if (std::strcmp(c.target, "*") == 0)
      EXPECT_TRUE(is_hex_name(target, "PKT") && was_free(target)) << c.name << " -> " << target;
    else if (std::strcmp(c.target, "?") == 0)
      EXPECT_TRUE(target == "TWIN.PKT" || (is_hex_name(target, "PKT") && was_free(target))) << target;
    else
      EXPECT_EQ(target, c.target);
    EXPECT_FALSE(t.dir.exists(c.name)) << c.name;
    // The bytes start with the old name, so a swap of two files would show.
    EXPECT_EQ(t.dir.read(target), content_of(c.name)) << c.name << " -> " << target;
    targets.push_back(target);
  }
  // Catches a message about a file that no case expects to move.
  EXPECT_EQ(lines.size(), targets.size());
  // Both TWIN cases accept a hex name, so only this line demands that one of them gets TWIN.PKT.
  EXPECT_TRUE(t.dir.exists("TWIN.PKT"));
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(std::adjacent_find(targets.begin(), targets.end()), targets.end());
}

TEST_F(LeftoversTest, RecoveredFilesTakeTheWorkingExtension) {
  std::strcpy(t.run.cmd.packet_ext, "XYZ");
  file("ONE.kll", 100);
  file("TWO.new", 100);
  // Holds TWO.XYZ but for case, which forces TWO.new to a hex name.
  file("two.xyz", 100);
  recover_leftovers(t.run);
  std::vector<std::string> lines = console_lines(t.console.text);
  ASSERT_EQ(lines.size(), 2u) << t.console.text;
  EXPECT_EQ(lines[0], "Recovered ONE.kll as ONE.XYZ");
  ASSERT_EQ(lines[1].rfind("Recovered TWO.new as ", 0), 0u);
  // "Recovered TWO.new as " is 21 characters long.
  EXPECT_TRUE(is_hex_name(lines[1].substr(21), "XYZ")) << lines[1];
  EXPECT_EQ(t.dir.read("two.xyz"), content_of("two.xyz"));
}

TEST_F(LeftoversTest, NameClashesKeepTheFirstNameInByteOrder) {
  file("ABCD.PKT", 100);
  file("abcd.pkt", 100);
  file("efgh.PKT", 100);
  file("EFGH.PKT", 100);
  file("EfGh.pkt", 100);
  file("tiny.pkt", 10);  // any size counts
  file("TINY.PKT", 10);
  file("wxyz.pkt", 100);
  file("wxyz.PKT", 100);
  // Names a free name must avoid, so that the first free one holds a letter.
  for (char d = '0'; d <= '9'; ++d) file(std::string("0000000") + d + (d == '1' ? ".pkt" : ".PKT"), 100);
  file("SOLO.PKT", 100);      // no clash with these
  file("solo.pktx", 100);
  file("Solo.txt", 100);
  resolve_name_clashes(t.run);

  // Ordered by the name ignoring case, then by bytes: EfGh.pkt comes after abcd.pkt but before
  // efgh.PKT. Upper case sorts first, so wxyz.PKT keeps its name and wxyz.pkt loses it.
  const char* renamed[] = {"abcd.pkt", "EfGh.pkt", "efgh.PKT", "tiny.pkt", "wxyz.pkt"};
  std::vector<std::string> lines = console_lines(t.console.text);
  ASSERT_EQ(lines.size(), std::size(renamed)) << t.console.text;
  std::vector<std::string> targets;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string prefix = std::string("Renamed ") + renamed[i] + " to ";
    const std::string suffix = " (name clash)";
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    // Keeps the subtraction below from wrapping when prefix and suffix overlap in a short line.
    ASSERT_GE(lines[i].size(), prefix.size() + suffix.size());
    ASSERT_EQ(lines[i].substr(lines[i].size() - suffix.size()), suffix) << lines[i];
    std::string target = lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - suffix.size());
    EXPECT_TRUE(is_hex_name(target, "PKT") && was_free(target)) << target;
    EXPECT_FALSE(t.dir.exists(renamed[i]));
    EXPECT_EQ(t.dir.read(target), content_of(renamed[i])) << target;
    targets.push_back(upper_copy(target));
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(std::adjacent_find(targets.begin(), targets.end()), targets.end());
  for (const char* kept : {"ABCD.PKT", "EFGH.PKT", "TINY.PKT", "wxyz.PKT", "00000000.PKT", "00000001.pkt",
                           "00000009.PKT", "SOLO.PKT", "solo.pktx", "Solo.txt"})
    EXPECT_EQ(t.dir.read(kept), content_of(kept)) << kept;
  // A rename onto an existing file would leave fewer entries than were written.
  EXPECT_EQ(t.dir.list().size(), contents_.size());
}

}  // namespace
}  // namespace ombra
