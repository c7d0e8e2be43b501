#include "run/run_printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "param_name.h"
#include "run/run.h"
#include "test_support.h"

namespace ombra {
namespace {

// A phase's lines reach the console, the quiet console and the log through
// the printer exactly as the run's own console_print sends them: text from
// outside shown as glyphs, redraws dropped, problem lines kept.
struct Mode {
  const char* name;
  bool quiet;
  bool log;
};

class RunPrinterTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    for (testkit::TestRun* t : {&direct_, &printed_}) {
      t->run.cmd.quiet = GetParam().quiet;
      if (GetParam().log) {
        ASSERT_EQ(t->run.report.log.open(AT_FDCWD, t->dir.file("ombra.log").c_str()), LogFile::Opened::kOpened);
      }
    }
  }
  // The log's texts without their time stamps and process ids.
  static std::string log_of(const testkit::TestRun& t) {
    std::string text = t.dir.exists("ombra.log") ? t.dir.read("ombra.log") : "", out;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const size_t body = text.find("] ", at) + 2;
      out += text.substr(at, 2) + text.substr(body, end + 1 - body);
      at = end + 1;
    }
    return out;
  }
  testkit::TestRun direct_, printed_;
};

template <typename Out>
void print_lines(Out& out) {
  console_print(out, "Getting directory of files and their header information.\r\n");
  console_print(out, ". %3lu File: %12s Signature: %lx\r", 1ul, "0001.PKT", 0x1ul);
  console_print(out, LineKind::kWarning, "Filename: %s.%s is too long; DOS name limitations are in effect.\r\n",
                "LONG\x1b"
                "NAME",
                "PKT");
  console_print(out, LineKind::kEvent, "Unpacked %s: %lu packets\r\n", "0003.MO0", 2ul);
  console_print(out, LineKind::kError, "Recovered %s as %s\r\n", "A\r\nB.NEW", "A\r\nB.PKT");
  console_print(out, "\xFE %lu files to process.\r\n", 3ul);
}

TEST_P(RunPrinterTest, LinesGoWhereTheRunsOwnGo) {
  print_lines(direct_.run);
  RunPrinter printer(console_output(printed_.run));
  LinePrinter& out = printer;
  print_lines(out);
  EXPECT_EQ(printed_.console.text, direct_.console.text);
  EXPECT_EQ(printed_.console.marks, direct_.console.marks);
  EXPECT_EQ(log_of(printed_), log_of(direct_));
  EXPECT_FALSE(direct_.console.text.empty() && log_of(direct_).empty());  // the lines went somewhere
}

INSTANTIATE_TEST_SUITE_P(Modes, RunPrinterTest,
                         ::testing::Values(Mode{"Console", false, false}, Mode{"Quiet", true, false},
                                           Mode{"Log", false, true}, Mode{"QuietWithLog", true, true}),
                         testlib::CaseName());

}  // namespace
}  // namespace ombra
