// A packet cut at every length from nothing to its whole size, each cut run
// through the real binary: no crash, only well-formed packets left, and
// every message that lay wholly before the cut kept, nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"

namespace {

using testlib::MessageSpec;

TEST(Truncation, EveryCutKeepsTheWholeMessagesBeforeIt) {
  // Messages of several kinds, with bytes of value 2 inside them, so that a
  // cut lands in every part of a message.
  std::vector<std::string> messages;
  messages.push_back(testlib::echo_message("TEST", "Re: 12:first", "01 Jan 99  10:00:00", "\x02\x02\r"));
  MessageSpec m;
  m.to = "\x02";
  m.subject = "";
  m.text = "\x01MSGID: 1:2/3 4\r";
  messages.push_back(testlib::make_message(m));
  messages.push_back(testlib::echo_message("OTHER", "third", "31 Dec 79 23:59:59"));
  const std::string whole = testlib::make_packet({}, messages);

  std::vector<size_t> ends;  // where each message ends in the file
  size_t at = 58;
  for (const std::string& msg : messages) ends.push_back(at += msg.size());

  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    testlib::TempDir dir;
    const std::string data = whole.substr(0, cut);
    dir.write("00000001.PKT", data);
    dir.set_mtime("00000001.PKT", 1600000000);  // cut short long ago, not still being written
    const testlib::RunResult r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::string> expected;
    for (size_t i = 0; i < messages.size(); ++i)
      if (ends[i] <= cut) expected.push_back(messages[i]);

    const std::vector<std::string> names = dir.list();
    if (cut <= 60) {
      // Too short to hold a message: not taken at all.
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0], "00000001.PKT");
      EXPECT_EQ(dir.read(names[0]), data);
      continue;
    }
    // A group that yields no message leaves nothing (its empty packet is
    // removed); otherwise the merged packet takes the source's name.
    if (expected.empty()) {
      EXPECT_TRUE(names.empty());
    } else {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0], "00000001.PKT");
      testlib::ParsedPacket p;
      std::string error;
      ASSERT_TRUE(testlib::parse_packet(dir.read(names[0]), &p, &error)) << error;
      EXPECT_EQ(p.header, whole.substr(0, 58));
      std::vector<std::string> got;
      for (const auto& msg : p.messages) got.push_back(msg.bytes);
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected);
    }

    // A cut inside the strings of a message is reported with its offset.
    size_t start = 58;
    for (size_t i = 0; i < messages.size(); ++i) {
      const bool in_strings = cut >= start + 34 && cut < ends[i];
      EXPECT_EQ(r.err.find("Truncated message at offset " + std::to_string(start) + " dropped\r\n") != std::string::npos,
                in_strings);
      start = ends[i];
    }
  }
}

}  // namespace
