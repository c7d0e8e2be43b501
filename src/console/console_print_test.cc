/*
 * Checks message formatting against the C library, then where whole lines end up. The first tests
 * compare the formatted text with what snprintf writes, and the flags with the bytes that came
 * from %s and %c. The fixture makes the run quiet and opens a log, so that one sequence of prints
 * can be checked both on the console and in the log. Line state carries over from one print to the
 * next, so the order of those calls matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "run/run.h"
#include "test_support.h"

namespace ombra {
namespace {

// Formats `format` into marked text.
MarkedText marked(const char* format, ...) {
  MarkedText m;
  va_list args;
  va_start(args, format);
  format_marked(m, format, args);
  va_end(args);
  return m;
}

TEST(FormatMarked, FormatsAsPrintfAndFlagsInsertedText) {
  const MarkedText m =
      marked(". %3lu File: %12s Signature: %lx %c%% %4.2f %u\r", 7ul, "A\x1b.PKT", 0xabcul, 'x', 2.5, 9u);
  EXPECT_EQ(m.text, ".   7 File:       A\x1b.PKT Signature: abc x% 2.50 9\r");
  std::string flags(m.text.size(), '\0');
  // The flags hold one byte for each text byte: 1 for inserted text, 0 for the format's own text
  // and for numbers.
  const size_t name = m.text.find("File: ") + 6;
  for (size_t i = name; i < name + 12; ++i) flags[i] = 1;  // the field, padding included
  // Only the x from %c is flagged; the percent sign after it comes from %% and belongs to the
  // format.
  flags[m.text.find("x%")] = 1;
  EXPECT_EQ(m.outside, flags);
}

// Formats one value both ways: the marked text must hold what the standard
// formatted output writes.
template <typename T>
void expect_as_printf(const char* format, T value) {
  // Must exceed the longest result compared here, the 1001 bytes of "%-1000d|": snprintf returns
  // the full length even when it cuts the text, and the string below is built from that length.
  char expected[2048];
  const int n = std::snprintf(expected, sizeof expected, format, value);
  ASSERT_GE(n, 0);
  EXPECT_EQ(marked(format, value).text, std::string(expected, static_cast<size_t>(n))) << format;
}

TEST(FormatMarked, EveryFlagWidthAndLengthAsPrintf) {
  // The list mixes forms that read_simple takes with forms it leaves to snprintf, such as "%+d",
  // "%.3d", "%hd", "%#x" and "%o". In "%-05d|" the left flag must win over the zero.
  for (const char* f : {"%d", "%i", "%5d|", "%-5d|", "%05d", "%-05d|", "%1d", "%+d", "% d", "%.3d", "%hd", "%x", "%X",
                        "%08X", "%#x", "%o", "%u", "%3u"}) {
    for (int v : {0, 7, -42, 123456, INT_MIN, INT_MAX}) expect_as_printf(f, v);
  }
  for (const char* f : {"%lu", "%3lu", "%03lu", "%-3lu|", "%lx", "%08lx", "%lX", "%20lu", "%#lo"}) {
    for (unsigned long v : {0ul, 9ul, 0xabcul, 1000ul, ULONG_MAX}) expect_as_printf(f, v);
  }
  for (const char* f : {"%ld", "%6ld", "%06ld", "%lld", "%-8lld|"}) {
    // LONG_MIN has no positive counterpart in a long, so its digits come out right only because
    // the magnitude is negated as an unsigned value.
    for (long v : {0l, -1l, 99l, LONG_MIN, LONG_MAX}) {
      expect_as_printf(f, v);
      expect_as_printf(f, static_cast<long long>(v));
    }
  }
  for (size_t v : {size_t{0}, size_t{65535}, SIZE_MAX}) {
    expect_as_printf("%zu", v);
    expect_as_printf("%4zx", v);
  }
  expect_as_printf("%zd", static_cast<ptrdiff_t>(-3));
  for (const char* f : {"%s", "%12s|", "%-12s|", "%2s", "%.3s"}) {
    for (const char* v : {"", "A.PKT", "LONGER NAME.PKT"}) expect_as_printf(f, v);
  }
  for (const char* f : {"%c", "%3c|", "%-3c|"}) expect_as_printf(f, 'x');
  // Longer than the pieces gathered in place at a time.
  const std::string name(300, 'n');
  // 300 bytes exceed both the 256 gathered by Pieces and the 128 of the small buffer in
  // append_conversion. "%600s." also needs 300 blanks of padding, which fill has to write in more
  // than one round.
  for (const char* f : {"%s", "[%-400s]", "%600s."}) expect_as_printf(f, name.c_str());
  EXPECT_EQ(marked("%s|%s", name.c_str(), name.c_str()).text, name + "|" + name);
  expect_as_printf("%0300lu", 12ul);
  expect_as_printf("%-1000d|", -5);
  // A star takes its int from the same argument list just before the value: 4 pads "ab" on the
  // left, 3 pads 5 on the right, and 2 cuts "xyz" to "xy".
  EXPECT_EQ(marked("%*s|%-*d|%.*s", 4, "ab", 3, 5, 2, "xyz").text, "  ab|5  |xy");
  // A zero character is one byte of text, not the end of it.
  EXPECT_EQ(marked("%c", 0).text, std::string(1, '\0'));
  EXPECT_EQ(marked("100%% %s", "done").text, "100% done");
  // The format ends before a conversion letter, so it is shown as written and no argument is read.
  EXPECT_EQ(marked("cut %5").text, "cut %5");
}

class QuietAndLog : public ::testing::Test {
 protected:
  void SetUp() override {
    t.run.cmd.quiet = true;
    ASSERT_EQ(t.run.report.log.open(AT_FDCWD, t.dir.file("ombra.log").c_str()), LogFile::Opened::kOpened);
  }
  // The log's marks and texts without their time stamps and process ids.
  std::string log() const {
    std::string text = t.dir.read("ombra.log"), out;
    // Keeps the mark and its blank, the first two bytes of a log line, then skips to the text
    // after the first "] ". The line end is kept so that lines can be compared whole.
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const size_t body = text.find("] ", at) + 2;
      out += text.substr(at, 2) + text.substr(body, end + 1 - body);
      at = end + 1;
    }
    return out;
  }
  testkit::TestRun t;
};

// What reaches the quiet console and the log is what each call says it is,
// whatever its words; a line is of the most of its messages' kinds.
TEST_F(QuietAndLog, KeepWholeLinesOfTheirKindAndNoRedraw) {
  ombra::Run& run = t.run;
  console_print(run, "Getting directory of files and their header information.\r\n");
  // Ends in CR alone: the next message starts with something other than LF, so this text is
  // forgotten.
  console_print(run, ". %3lu File: %12s Signature: %lx\r", 1ul, "0001.PKT", 0x1ul);
  console_print(run, LineKind::kWarning, "Filename: %s.%s is too long; DOS name limitations are in effect.\r\n",
                "LONGNAME9", "PKT");
  // The first CR LF ends an empty line, which is not reported. The plain text after it stays
  // pending, and the error that completes the line makes all of it an error.
  console_print(run, "\r\nProcessing %s.. ", "0002.PKT");
  console_print(run, LineKind::kError, "Error creating.\r\n");
  // Even a warning is dropped when it is only a redraw: the next message starts with another CR,
  // which clears the line before its LF arrives.
  console_print(run, LineKind::kWarning, "Resynchronizing (grunged pkt?): from %lu to %lu\r", 58ul, 58ul);
  console_print(run, "\r\n");
  console_print(run, LineKind::kEvent, "Unpacked %s: %lu packets\r\n", "0003.MO0", 2ul);
  // The CR LF inside the names is inserted text and must not split the line.
  console_print(run, LineKind::kWarning, "Recovered %s as %s\r\n", "A\r\nB.NEW", "A\r\nB.PKT");
  console_print(run, "Recovered in words only\r\n");
  report_unattended(run, LineKind::kWarning, "Resynchronizing (grunged pkt?): from %lu to %lu of %s\r\n", 58ul, 99ul,
                    "0002.PKT");
  console_print(run, "Truncated message at offset %lu dropped\r\n", 70ul);
  log_print(run, LineKind::kEvent, "Group %s: %lu packets\r\n", "0002.PKT", 2ul);
  report_unattended(run, LineKind::kError, "Ended %d\r\n", 3);

  EXPECT_EQ(t.console.text,
            "Filename: LONGNAME9.PKT is too long; DOS name limitations are in effect.\r\n"
            "Processing 0002.PKT.. Error creating.\r\n"
            "Recovered A\r\nB.NEW as A\r\nB.PKT\r\n"
            "Resynchronizing (grunged pkt?): from 58 to 99 of 0002.PKT\r\n"
            "Ended 3\r\n");
  // Inserted CR and LF reach the log as glyphs in UTF-8. The literals are split before each B
  // because B is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(log(),
            "? Filename: LONGNAME9.PKT is too long; DOS name limitations are in effect.\n"
            "! Processing 0002.PKT.. Error creating.\n"
            "+ Unpacked 0003.MO0: 2 packets\n"
            "? Recovered A\xE2\x99\xAA\xE2\x97\x99"
            "B.NEW as A\xE2\x99\xAA\xE2\x97\x99"
            "B.PKT\n"
            "? Resynchronizing (grunged pkt?): from 58 to 99 of 0002.PKT\n"
            "+ Group 0002.PKT: 2 packets\n"
            "! Ended 3\n");
}

}  // namespace
}  // namespace ombra
