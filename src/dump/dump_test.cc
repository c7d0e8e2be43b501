/*
 * Builds packets byte by byte in a temporary directory, reads them back through the dump code and
 * compares what was found, what was printed and how the command exited. One parameterized test
 * runs a table of damaged packets through inspect_packet and compares offsets and regions.
 * Separate tests cover message fields, refused messages and the exact text of format_packet. The
 * last drives dump_command through run_dump, which captures both outputs in memory. The packet
 * pieces at the top are shared constants, so expected offsets are computed from their sizes rather
 * than written out.
 */
#include "dump/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"

namespace ombra::dump {
namespace {

using testlib::make_header;
using testlib::make_message;
using testlib::MessageSpec;

const std::string kHeader = make_header();
const std::string kM1 = testlib::echo_message("FIDO.TEST", "first", "01 Jan 99  10:00:00");
const std::string kM2 = make_message(MessageSpec{});
// Namespace constants in one source file are initialized in the order they are written, so this
// must stay below kM1. The 58 is the size of the packet header.
const uint64_t kEnd1 = 58 + kM1.size();  // where the second message begins
// Built by count because a string made from a literal of NUL bytes would stop at the first one and
// come out empty.
const std::string kTerm(2, '\0');

// One damaged region as the table states it. The reason text is not part of it, since only
// kRefused carries one and no row here expects that kind.
struct Expected {
  DamageKind kind;
  uint64_t offset, length;
};

// One row of the table. The name becomes the end of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct Case {
  const char* name;
  std::string data;
  std::vector<uint64_t> messages;  // offsets of the messages found
  std::vector<Expected> damage;
};

// Each row joins header, messages, junk and terminator, and lists the regions in file order
// because the test compares them by index.
std::vector<Case> damage_cases() {
  testlib::HeaderSpec type1;
  type1.type = 1;
  const std::string junk = "\x7F\x01xyz";  // no byte 2
  // The cut lengths are chosen around the 34-byte message header: 40 bytes of kM2 end inside its
  // strings, 20 bytes inside the header itself. A message found after a terminator is still
  // listed, so that region has length 0, while plain bytes there are counted in full. With a wrong
  // packet type no message is listed, though a whole one follows.
  return {
      {"well_formed", kHeader + kM1 + kM2 + kTerm, {58, kEnd1}, {}},
      {"empty_packet", kHeader + kTerm, {}, {}},
      {"stray_bytes_between_messages",
       kHeader + kM1 + junk + kM2 + kTerm,
       {58, kEnd1 + junk.size()},
       {{DamageKind::kStrayBytes, kEnd1, junk.size()}}},
      {"message_cut_in_its_strings",
       kHeader + kM1 + kM2.substr(0, 40),
       {58},
       {{DamageKind::kCutMessage, kEnd1, 40}}},
      {"message_cut_in_its_header", kHeader + kM1 + kM2.substr(0, 20), {58}, {{DamageKind::kCutHeader, kEnd1, 20}}},
      {"no_terminator", kHeader + kM1, {58}, {{DamageKind::kNoTerminator, kEnd1, 0}}},
      {"terminator_cut_to_one_byte", kHeader + kM1 + std::string(1, '\0'), {58},
       {{DamageKind::kNoTerminator, kEnd1, 1}}},
      {"few_bytes_after_the_terminator",
       kHeader + kM1 + kTerm + junk,
       {58},
       {{DamageKind::kAfterTerminator, kEnd1 + 2, junk.size()}}},
      {"many_bytes_after_the_terminator",
       kHeader + kM1 + kTerm + std::string(50, 'x'),
       {58},
       {{DamageKind::kAfterTerminator, kEnd1 + 2, 50}}},
      {"messages_after_a_terminator",
       kHeader + kM1 + kTerm + kM2 + kTerm,
       {58, kEnd1 + 2},
       {{DamageKind::kAfterTerminator, kEnd1 + 2, 0}}},
      {"stray_bytes_before_the_terminator",
       kHeader + kM1 + junk + kTerm,
       {58},
       {{DamageKind::kStrayBytes, kEnd1, junk.size()}}},
      {"stray_bytes_and_no_terminator",
       kHeader + kM1 + junk,
       {58},
       {{DamageKind::kStrayBytes, kEnd1, junk.size()}, {DamageKind::kNoTerminator, kEnd1 + junk.size(), 0}}},
      {"shorter_than_a_header", kHeader.substr(0, 30), {}, {{DamageKind::kShortFile, 0, 30}}},
      {"not_type_2", make_header(type1) + kM1 + kTerm, {}, {{DamageKind::kNotType2, 18, 2}}},
  };
}

class DumpDamage : public ::testing::TestWithParam<Case> {};

TEST_P(DumpDamage, FindsMessagesAndDamagedRegions) {
  const Case& c = GetParam();
  testlib::TempDir dir;
  dir.write("P.PKT", c.data);
  PacketInfo info;
  std::string error;
  // Damage is not a failure to read: even the 30-byte file must return true here.
  ASSERT_TRUE(inspect_packet(dir.file("P.PKT"), &info, &error)) << error;
  EXPECT_EQ(info.size, c.data.size());
  std::vector<uint64_t> offsets;
  for (const auto& m : info.messages) offsets.push_back(m.offset);
  EXPECT_EQ(offsets, c.messages);
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
  // counter.
  ASSERT_EQ(info.damage.size(), c.damage.size());
  for (size_t i = 0; i < c.damage.size(); ++i) {
    EXPECT_EQ(info.damage[i].kind, c.damage[i].kind) << "damage " << i;
    EXPECT_EQ(info.damage[i].offset, c.damage[i].offset) << "damage " << i;
    EXPECT_EQ(info.damage[i].length, c.damage[i].length) << "damage " << i;
  }
  EXPECT_EQ(info.well_formed(), c.damage.empty());
}

INSTANTIATE_TEST_SUITE_P(Packets, DumpDamage, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dump, MessageFields) {
  MessageSpec net;
  net.to = "Bob";
  net.from = "Jane";
  net.subject = "Re: plans";
  net.date = "22 Dec 26  03:06:22";
  // The MSGID line stands second here, so it must be found past another control line, and its
  // value ends at the carriage return.
  net.text = "\x01INTL 2:5020/2 2:5020/1\r\x01MSGID: 2:5020/1 29e92e00\rHello\r";
  MessageSpec echo;
  // Two blanks follow the colon and the next control byte, not a carriage return, ends the value.
  // The expected msgid has neither the blanks nor the PID text.
  echo.text = "AREA:R50.SYSOP\r\x01MSGID:  2:5020/1.0 abcd\x01PID: x\rbody\r";
  MessageSpec area_only;  // a text that is nothing but the area line
  area_only.text = "AREA:LOCAL";
  testlib::TempDir dir;
  dir.write("P.PKT", kHeader + make_message(net) + make_message(echo) + make_message(area_only) + kTerm);
  PacketInfo info;
  std::string error;
  ASSERT_TRUE(inspect_packet(dir.file("P.PKT"), &info, &error)) << error;
  ASSERT_EQ(info.messages.size(), 3u);
  const MessageInfo& n = info.messages[0];
  EXPECT_TRUE(n.netmail);
  EXPECT_EQ(n.to, "Bob");
  EXPECT_EQ(n.from, "Jane");
  EXPECT_EQ(n.subject, "Re: plans");
  EXPECT_EQ(n.date, "22 Dec 26  03:06:22");
  EXPECT_EQ(n.msgid, "2:5020/1 29e92e00");
  EXPECT_EQ(n.length, make_message(net).size());
  EXPECT_FALSE(info.messages[1].netmail);
  EXPECT_EQ(info.messages[1].area, "R50.SYSOP");
  EXPECT_EQ(info.messages[1].msgid, "2:5020/1.0 abcd");
  EXPECT_EQ(info.messages[2].area, "LOCAL");
  EXPECT_EQ(info.messages[2].msgid, "");
}

// A refused message appears twice in the result: in the message list with its reason, and in the
// damage list as a kRefused region at its offset.
TEST(Dump, RefusedMessagesAreDamage) {
  MessageSpec type;
  type.type_high = 1;
  MessageSpec name;
  name.from = std::string(36, 'f');
  // 35 and 71 characters are the longest accepted here; the 36-character name below is one too
  // many.
  MessageSpec limit;  // at the limits: taken
  limit.to = std::string(35, 't');
  limit.subject = std::string(71, 's');
  testlib::TempDir dir;
  dir.write("P.PKT", kHeader + make_message(type) + make_message(limit) + make_message(name) + kTerm);
  PacketInfo info;
  std::string error;
  ASSERT_TRUE(inspect_packet(dir.file("P.PKT"), &info, &error)) << error;
  ASSERT_EQ(info.messages.size(), 3u);
  EXPECT_EQ(info.messages[0].refused, "message type");
  EXPECT_EQ(info.messages[1].refused, "");
  EXPECT_EQ(info.messages[2].refused, "header fields too long");
  ASSERT_EQ(info.damage.size(), 2u);
  EXPECT_EQ(info.damage[0].kind, DamageKind::kRefused);
  EXPECT_EQ(info.damage[1].offset, info.messages[2].offset);
}

TEST(Dump, PrintedForm) {
  testlib::HeaderSpec h;
  h.orig_zone = 2, h.orig_net = 5020, h.orig_node = 1;
  h.dest_zone = 1, h.dest_net = 100, h.dest_node = 7;
  // The month counts from 0, so 11 is printed as 12.
  h.year = 2026, h.month = 11, h.day = 22, h.hour = 3, h.minute = 6, h.second = 22;
  h.prod_code = 0xFE;
  h.password = "SECRET1";
  MessageSpec m;
  m.from = "J\x81rgen \"JJ\"";  // code page 437 u-umlaut
  m.to = "All";
  m.subject = "tab\there";
  m.text = "AREA:FIDO.TEST\r\x01MSGID: 2:5020/1 1\rhi\r";
  MessageSpec refused;
  refused.type_high = 1;
  refused.subject = std::string(120, 'x');
  const std::string m_bytes = make_message(m);
  testlib::TempDir dir;
  // No terminator is appended, which adds a third damaged region to the two stray bytes and the
  // refused message.
  dir.write("P.PKT", make_header(h) + m_bytes + "??" + make_message(refused));
  PacketInfo info;
  std::string error;
  ASSERT_TRUE(inspect_packet(dir.file("P.PKT"), &info, &error)) << error;
  const std::string text = format_packet("P.PKT", info);
  // The second message starts after the header, the first message and the two stray question
  // marks.
  const uint64_t second = 58 + m_bytes.size() + 2;
  // The text covers the conversions: byte 0x81 becomes the two UTF-8 bytes C3 BC, quotes gain a
  // backslash, a tab prints as \x09, and a subject of 120 bytes is cut to 100 with its full length
  // noted.
  const std::string expected =
      "P.PKT: " + std::to_string(info.size) +
      " bytes, packet from 2:5020/1 to 1:100/7\n"
      "  created 2026-12-22 03:06:22, product code 0xFE, password set\n"
      "  offset 58: area \"FIDO.TEST\", from \"J\xC3\xBCrgen \\\"JJ\\\"\", to \"All\", subject \"tab\\x09here\", "
      "date \"01 Jan 99  10:00:00\", msgid \"2:5020/1 1\", " +
      std::to_string(m_bytes.size()) + " bytes\n" + "  offset " + std::to_string(58 + m_bytes.size()) +
      ": damaged: 2 stray bytes, not a message\n"
      "  offset " +
      std::to_string(second) + ": netmail, from \"Sysop\", to \"All\", subject \"" + std::string(100, 'x') +
      "\"... (120 bytes), date \"01 Jan 99  10:00:00\", " + std::to_string(info.messages[1].length) +
      " bytes; damaged: refused by other tossers (message type)\n"
      "  offset " +
      std::to_string(info.size) +
      ": damaged: no packet terminator\n"
      "  2 messages (1 refused by other tossers), 3 damaged regions\n";
  EXPECT_EQ(text, expected);
  // The header line may say that a password is set but must not show it.
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// Runs the command over `args` and returns its exit code and both outputs.
int run_dump(const std::vector<std::string>& args, std::string* out, std::string* err) {
  std::vector<std::string> store{"ombra-dump"};
  store.insert(store.end(), args.begin(), args.end());
  // These pointers lead into the strings of store, so store must not change or go away before the
  // command returns.
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  // The C convention ends argv with a null pointer, which the count passed below leaves out.
  argv.push_back(nullptr);
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_size = 0, err_size = 0;
  std::FILE* o = open_memstream(&out_buf, &out_size);
  std::FILE* e = open_memstream(&err_buf, &err_size);
  const int code = dump_command(static_cast<int>(store.size()), argv.data(), o, e);
  // Closing flushes the stream and settles the buffer pointer and size, so both must be closed
  // before the buffers are read. The buffers are then the caller's to free.
  std::fclose(o);
  std::fclose(e);
  out->assign(out_buf, out_size);
  err->assign(err_buf, err_size);
  std::free(out_buf);
  std::free(err_buf);
  return code;
}

// Status 2 outranks 1, as a damaged packet followed by a directory shows, and an unreadable file
// does not keep the others from being printed. Help and version print no packet even when a file
// is named.
TEST(DumpCommand, ExitStatus) {
  testlib::TempDir dir;
  dir.write("GOOD.PKT", kHeader + kM1 + kTerm);
  dir.write("BAD.PKT", kHeader + kM1);
  const std::string good = dir.file("GOOD.PKT"), bad = dir.file("BAD.PKT"), missing = dir.file("NONE.PKT");
  struct {
    std::vector<std::string> args;
    int code;
    size_t reports;  // packets printed on standard output
    bool complaint;  // something on standard error
  } cases[] = {
      {{}, 2, 0, true},
      {{"--help"}, 0, 0, false},
      {{"--version", good}, 0, 0, false},
      {{"-V"}, 0, 0, false},
      {{"-x", good}, 2, 0, true},
      {{good}, 0, 1, false},
      {{good, bad}, 1, 2, false},
      {{missing, good}, 2, 1, true},
      {{bad, dir.path()}, 2, 1, true},
      {{"--", good}, 0, 1, false},
  };
  for (const auto& c : cases) {
    std::string out, err;
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run_dump(c.args, &out, &err), c.code) << label;
    size_t reports = 0;
    // This phrase stands in the opening line of a printed packet, so counting it counts the
    // reports. Searching from one past the last hit keeps the loop moving.
    for (size_t at = out.find(" bytes, packet from "); at != std::string::npos;
         at = out.find(" bytes, packet from ", at + 1))
      ++reports;
    EXPECT_EQ(reports, c.reports) << label;
    EXPECT_EQ(!err.empty(), c.complaint) << label << ": " << err;
  }
  std::string out, err;
  EXPECT_EQ(run_dump({"--version"}, &out, &err), 0);
  EXPECT_EQ(out, std::string("ombra-dump ") + OMBRA_VERSION + "\n");
  EXPECT_EQ(run_dump({"-h"}, &out, &err), 0);
  // Position 0 means the output begins with the usage line; more text may follow it.
  EXPECT_EQ(out.find("Usage: ombra-dump FILE...\n"), 0u) << out;
}

}  // namespace
}  // namespace ombra::dump
