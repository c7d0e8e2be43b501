// Remote systems choose the names of the files they send. Through the real
// binary, names made of escape sequences, terminal controls and line ends
// reach neither the console nor the log as controls: every control byte of
// a name is shown as its code page 437 glyph.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"

namespace {

using testlib::TempDir;

struct Hostile {
  std::string name;       // as written into the inbound
  std::string shown;      // how the console names it (base upper-cased, glyphs for controls)
};

// UTF-8 glyphs of the control bytes the names hold.
const std::string kEsc = "\xE2\x86\x90";   // ←
const std::string kBel = "\xE2\x80\xA2";   // •
const std::string kBs = "\xE2\x97\x98";    // ◘
const std::string kCr = "\xE2\x99\xAA";    // ♪
const std::string kLf = "\xE2\x97\x99";    // ◙
const std::string kDel = "\xE2\x8C\x82";   // ⌂

const std::vector<Hostile>& hostile_names() {
  static const std::vector<Hostile> names{
      {"\x1b[2J.PKT", kEsc + "[2J.PKT"},                      // clears the screen
      {"\x1b]0;T\x07.PKT", kEsc + "]0;T" + kBel + ".PKT"},    // sets the title
      {"a\x08\x08z.PKT", "A" + kBs + kBs + "Z.PKT"},          // backspaces over the line
      {"c\rd.PKT", "C" + kCr + "D.PKT"},                      // a bare CR
      {"e\nf.PKT", "E" + kLf + "F.PKT"},                      // a forged line
      {"\x7f\x7f.PKT", kDel + kDel + ".PKT"},                 // DEL
      {"\x80\xff\xe9.PKT", "\xC3\x87\xC2\xA0\xCE\x98.PKT"},   // bytes of the upper half
  };
  return names;
}

// Names too long for a packet: shown in the "too long" line.
const std::string kOsc52 = "\x1b]52;c;aGk=\x07.PKT";  // writes to the clipboard
const std::string kForged = "x\n+ 22 Dec 07:10:00 [1] forged.PKT";  // a line of the log's own style
const std::string kLong = std::string(200, 'n') + "\x1b[1m" + std::string(47, 'n') + ".PKT";  // 255 bytes

// No control byte but the format's own CR and LF.
void expect_no_controls(const std::string& text, const std::string& what) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7F) {
      ADD_FAILURE() << what << ": control byte " << int{c} << " at " << i << " in\n" << text;
      return;
    }
  }
}

TEST(HostileNames, ReachTheConsoleAndTheLogAsGlyphs) {
  TempDir dir;
  TempDir logs;
  uint16_t node = 10;
  for (const Hostile& h : hostile_names()) {
    testlib::HeaderSpec header;
    header.orig_node = node++;  // one group each
    dir.write(h.name, testlib::make_packet(header, {testlib::echo_message("AREA", "subject", "01 Jan 99  10:00:00")}));
  }
  dir.write(kOsc52, testlib::make_packet({}, {testlib::echo_message("AREA", "x", "01 Jan 99  10:00:00")}));
  ASSERT_EQ(kLong.size(), 255u);
  dir.write(kLong, testlib::make_packet({}, {testlib::echo_message("AREA", "x", "01 Jan 99  10:00:00")}));
  dir.write(kForged, testlib::make_packet({}, {testlib::echo_message("AREA", "x", "01 Jan 99  10:00:00")}));
  // A leftover with a hostile name is recovered under it.
  dir.write("\x1b[H.NEW", testlib::make_packet({}, {testlib::echo_message("AREA", "left", "01 Jan 99  10:00:00")}));

  const std::string log = logs.file("ombra.log");
  auto r = testlib::run_program(OMBRA_BINARY, {"--log=" + log}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_no_controls(r.err, "console");

  for (const Hostile& h : hostile_names()) {
    EXPECT_NE(r.err.find("Processing " + h.shown + ".. from 5020/"), std::string::npos) << h.shown << "\n" << r.err;
    EXPECT_NE(r.err.find("Reading " + h.shown + "\r\n"), std::string::npos) << h.shown;
    EXPECT_NE(r.err.find(" File: " + std::string(h.shown.size() < 12 ? 12 - h.shown.size() : 0, ' ')), std::string::npos);
  }
  EXPECT_NE(r.err.find("Filename: " + kEsc + "]52;C;AGK=" + kBel + ".PKT is too long"), std::string::npos) << r.err;
  const std::string long_shown = std::string(200, 'N') + kEsc + "[1M" + std::string(47, 'N') + ".PKT";
  EXPECT_NE(r.err.find("Filename: " + long_shown + " is too long"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Recovered " + kEsc + "[H.NEW as " + kEsc + "[H.PKT\r\n"), std::string::npos) << r.err;

  // The log: lines of its own style only, each ended by its LF, no name
  // breaking one in two.
  const std::string text = logs.read("ombra.log");
  expect_no_controls(text, "log");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::istringstream lines(text);
  const std::regex style(R"([!?+] \d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d \[\d+\] .+)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, style)) << line;
  EXPECT_GE(count, 3);
  EXPECT_NE(text.find("] Recovered " + kEsc + "[H.NEW as " + kEsc + "[H.PKT\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Filename: " + kEsc + "]52;C;AGK=" + kBel + ".PKT is too long"), std::string::npos) << text;
  EXPECT_NE(text.find("] Filename: X" + kLf + "+ 22 DEC 07:10:00 [1] FORGED.PKT is too long"), std::string::npos)
      << text;
  EXPECT_NE(text.find("] Group E" + kLf + "F.PKT: 1 packets, 1 messages in, 1 out\n"), std::string::npos) << text;
}

}  // namespace
