// Runs from cron or a mailer's exec, through the real binary and without a
// terminal: --log appends the run's events and problems in the style of a
// tosser's log, --quiet leaves only the problem lines on the console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

namespace {

// Every kind of log line of a real run, each with its mark: '+' for the
// run's course and the areas the filter dropped, '?' for input the run dealt
// with, '!' for what makes the exit code other than 0; the dropped areas
// most first, ties in byte order of the tag, before the last line.
TEST(Unattended, LogMarksEachLineByItsKindAndNamesTheDroppedAreas) {
  TempDir inb;
  TempDir logs;
  logs.write("areas.lst", "areas\r\np KEEP\r\n");
  testlib::MessageSpec refused;
  refused.type_high = 1;
  refused.subject = "refused";
  refused.text = "AREA:KEEP\rrefused\r";
  const std::vector<std::string> first{echo("KEEP", "a"),   echo("Drop.B", "b"), echo("DROP.A", "c"),
                                       echo("drop.b", "d"), echo("DROP.C", "e"), testlib::make_message(refused)};
  inb.write("00000001.PKT", testlib::make_packet({}, first));
  uint64_t quarantined = 58;
  for (size_t i = 0; i + 1 < first.size(); ++i) quarantined += first[i].size();
  testlib::HeaderSpec other;
  other.orig_node = 2;
  inb.write("00000002.PKT", testlib::make_packet(other, {echo("KEEP", "f")}));
  ASSERT_EQ(::mkdir(inb.file("00000002.NEW").c_str(), 0755), 0);  // no merged packet can take its name
  testlib::HeaderSpec third;
  third.orig_node = 3;
  inb.write("00000003.NEW", testlib::make_packet(third, {echo("DROP.A", "g")}));
  for (int i = 1; i <= 2; ++i) inb.set_mtime("0000000" + std::to_string(i) + ".PKT", 1700000000 + i * 100);
  inb.set_mtime("00000003.NEW", 1700000300);

  auto r =
      testlib::run_program(OMBRA_BINARY, {"-q", "--log", "ombra.log", "--areas", "areas.lst", inb.path()}, logs.path());
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> t = texts(log_lines(logs.read("ombra.log")));
  ASSERT_FALSE(t.empty());
  t.back() = without_seconds(t.back());
  EXPECT_EQ(t, (std::vector<std::string>{
                   std::string("+ Ombra ") + OMBRA_VERSION + " started in " + inb.path(),
                   "? Recovered 00000003.NEW as 00000003.PKT",
                   "? Quarantined message at offset " + std::to_string(quarantined) + " of 00000001.PKT (message type)",
                   "+ Group 00000001.PKT: 1 packets, 6 messages in, 1 out",
                   "! Error creating 00000002.new: File exists",
                   "+ Group 00000003.PKT: 1 packets, 1 messages in, 0 out",
                   "+ Dropped 2 messages of area DROP.A: not in the area list",
                   "+ Dropped 2 messages of area DROP.B: not in the area list",
                   "+ Dropped 1 messages of area DROP.C: not in the area list",
                   "! Ended with exit code 3: 7 messages in, 1 out, # seconds",
               }))
      << logs.read("ombra.log");
  // The quiet console has the lines that report a problem, each whole.
  EXPECT_EQ(r.err,
            "Recovered 00000003.NEW as 00000003.PKT\r\n"
            "Quarantined message at offset " +
                std::to_string(quarantined) +
                " of 00000001.PKT (message type)\r\n"
                "Error creating 00000002.new: File exists\r\n");
}

// At most a hundred areas are named; the rest are counted in one line.
TEST(Unattended, DroppedAreasBeyondAHundredAreCountedTogether) {
  TempDir inb;
  TempDir logs;
  logs.write("areas.lst", "areas\r\np KEEP\r\n");
  std::vector<std::string> messages;
  char tag[16];
  for (int i = 0; i < 103; ++i) {
    std::snprintf(tag, sizeof tag, "AREA%03d", 102 - i);  // written in the reverse of byte order
    messages.push_back(echo(tag, "s"));
  }
  messages.push_back(echo("AREA102", "again"));
  inb.write("00000001.PKT", testlib::make_packet({}, messages));
  auto r = testlib::run_program(OMBRA_BINARY, {"--log=ombra.log", "/a=areas.lst", inb.path()}, logs.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected{"+ Dropped 2 messages of area AREA102: not in the area list"};
  for (int i = 0; i < 99; ++i) {
    std::snprintf(tag, sizeof tag, "AREA%03d", i);
    expected.push_back(std::string("+ Dropped 1 messages of area ") + tag + ": not in the area list");
  }
  expected.push_back("+ Dropped 3 messages of 3 more areas");
  std::vector<std::string> t = texts(log_lines(logs.read("ombra.log")));
  ASSERT_EQ(t.size(), 2 + expected.size() + 1) << logs.read("ombra.log");
  EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.end() - 1), expected);
  EXPECT_EQ(without_seconds(t.back()), "+ Ended with exit code 0: 104 messages in, 0 out, # seconds");
}

}  // namespace
