// Runs from cron or a mailer's exec, through the real binary and without a
// terminal: --log appends the run's events and problems in the style of a
// tosser's log, --quiet leaves only the problem lines on the console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"

namespace {

using testlib::TempDir;

const std::regex kLogLine(R"(([!?+]) (\d\d) ([A-Z][a-z][a-z]) (\d\d):(\d\d):(\d\d) \[(\d+)\] (.*))");

struct LogLine {
  std::string pid;
  std::string text;  // with its mark: "? Recovered ..."
};

// The log's lines, each checked for its time stamp and process id.
std::vector<LogLine> log_lines(const std::string& log) {
  std::vector<LogLine> lines;
  EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLogLine)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    lines.push_back({m[7], m[1].str() + " " + m[8].str()});
  }
  return lines;
}

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> t;
  for (const auto& l : lines) t.push_back(l.text);
  return t;
}

// "Ended with exit code 0: 5 messages in, 4 out, 0.012 seconds" without its time.
std::string without_seconds(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(, \d+\.\d\d\d seconds$)"), ", # seconds");
}

std::string echo(const std::string& area, const std::string& subject) {
  return testlib::echo_message(area, subject, "01 Jan 99  10:00:00");
}

TEST(Unattended, CronRunLogsGroupsAndProblemsAndIsQuiet) {
  TempDir inb;
  TempDir logs;
  // A group of two packets, one with a message other tossers refuse.
  testlib::MessageSpec refused;
  refused.type_high = 1;
  refused.subject = "refused";
  const std::string one = testlib::make_packet({}, {echo("AREA", "a"), testlib::make_message(refused)});
  inb.write("00000001.PKT", one);
  inb.write("00000002.PKT", testlib::make_packet({}, {echo("AREA", "b")}));
  // A damaged packet of its own.
  testlib::HeaderSpec other;
  other.orig_node = 3;
  const std::string first = echo("AREA", "c");
  inb.write("00000003.PKT",
            testlib::make_header(other) + first + std::string(1000, 'x') + echo("AREA", "d") + std::string(2, '\0'));
  // A leftover of an interrupted run.
  testlib::HeaderSpec third;
  third.orig_node = 4;
  inb.write("00000004.NEW", testlib::make_packet(third, {echo("AREA", "e")}));
  for (int i = 1; i <= 3; ++i) inb.set_mtime("0000000" + std::to_string(i) + ".PKT", 1700000000 + i * 100);
  inb.set_mtime("00000004.NEW", 1700000400);

  const std::string log = logs.file("ombra.log");
  const std::vector<std::string> args{"--log=" + log, "-q", inb.path()};
  auto r = testlib::run_program(OMBRA_BINARY, args, logs.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Standard output carries nothing, the argument echo included.
  EXPECT_EQ(r.out, "");
  const uint64_t quarantined = 58 + echo("AREA", "a").size();
  const std::string damaged = "Resynchronizing (grunged pkt?): from " + std::to_string(58 + first.size()) + " to " +
                              std::to_string(58 + first.size() + 999) + " of 00000003.PKT";
  EXPECT_EQ(r.err, "Recovered 00000004.NEW as 00000004.PKT\r\n"
                   "Quarantined message at offset " + std::to_string(quarantined) +
                       " of 00000001.PKT (message type)\r\n" +
                       damaged + "\r\n");

  const auto lines = log_lines(logs.read("ombra.log"));
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> t = texts(lines);
  t.back() = without_seconds(t.back());
  EXPECT_EQ(t, (std::vector<std::string>{
                   std::string("+ Ombra ") + OMBRA_VERSION + " started in " + inb.path(),
                   "? Recovered 00000004.NEW as 00000004.PKT",
                   "? Quarantined message at offset " + std::to_string(quarantined) + " of 00000001.PKT (message type)",
                   "+ Group 00000001.PKT: 2 packets, 3 messages in, 2 out",
                   "? " + damaged,
                   "+ Group 00000003.PKT: 1 packets, 2 messages in, 2 out",
                   "+ Group 00000004.PKT: 1 packets, 1 messages in, 1 out",
                   "+ Ended with exit code 0: 6 messages in, 5 out, # seconds",
               }))
      << logs.read("ombra.log");
  for (const auto& l : lines) EXPECT_EQ(l.pid, lines[0].pid);
}

TEST(Unattended, RunsAppendAndEndWithTheirCode) {
  TempDir inb;
  TempDir logs;
  inb.write("notes.txt", "not a packet");
  const std::string log = logs.file("ombra.log");
  logs.write("ombra.log", "+ 21 Dec 23:59:59 [1] a line of an earlier run\n");
  const std::string start = std::string("+ Ombra ") + OMBRA_VERSION + " started in " + inb.path();

  // Nothing to do: the start and the end, nothing on the console.
  auto r = testlib::run_program(OMBRA_BINARY, {"--quiet", inb.path(), "--log=ombra.log"}, logs.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A named area list that is missing ends the run, logged.
  auto missing = testlib::run_program(OMBRA_BINARY, {"--log=ombra.log", "/a=gone.lst", inb.path()}, logs.path());
  EXPECT_EQ(missing.exit_code, 1);
  // Another run holds the directory.
  int fd = ::open(inb.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto busy = testlib::run_program(OMBRA_BINARY, {"-q", "--log=" + log, inb.path()}, "/");
  ::close(fd);
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_EQ(busy.err, "Another run is working in this directory.\r\n");

  std::vector<std::string> t = texts(log_lines(logs.read("ombra.log")));
  for (auto& line : t) line = without_seconds(line);
  EXPECT_EQ(t, (std::vector<std::string>{
                   "+ a line of an earlier run",
                   start,
                   "+ Ended with exit code 0: 0 messages in, 0 out, # seconds",
                   start,
                   "! Cannot open area list gone.lst: No such file or directory",
                   "! Ended with exit code 1: 0 messages in, 0 out, # seconds",
                   start,
                   "! Another run is working in this directory.",
                   "! Ended with exit code 2: 0 messages in, 0 out, # seconds",
               }));
  EXPECT_EQ(inb.list(), std::vector<std::string>{"notes.txt"});
}

}  // namespace
