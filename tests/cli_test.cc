// The command line, the output channels, the directory lock and the exit
// codes, through the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "packets.h"
#include "texts.h"

namespace {

using testlib::RunResult;
using testlib::TempDir;

using testlib::kBanner;
using testlib::kUsage;
const std::string kBusy = "Another run is working in this directory.\r\n";

// The lines the binary echoes for `args` (the program name first).
std::string echo_of(const std::vector<std::string>& args) {
  std::string s = std::string("0 - ") + OMBRA_BINARY + "\n";
  for (size_t i = 0; i < args.size(); ++i) s += std::to_string(i + 1) + " - " + args[i] + "\n";
  return s;
}

std::string packet(const std::string& subject) {
  return testlib::make_packet({}, {testlib::echo_message("TEST", subject, "01 Jan 99  10:00:00")});
}

// Two packets of one group, 00000001.PKT the older: a run merges them into it.
void write_two_packets(const TempDir& dir) {
  dir.write("00000001.PKT", packet("one"));
  dir.write("00000002.PKT", packet("two"));
  dir.set_mtime("00000001.PKT", 1700000000);
  dir.set_mtime("00000002.PKT", 1700000100);
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& name : dir.list()) files[name] = dir.read(name);
  return files;
}

// Runs the binary like run_program, calling `setup` in the child just
// before the exec.
RunResult launch(const std::vector<std::string>& args, const std::string& dir, const std::function<void()>& setup) {
  return testlib::run_program(OMBRA_BINARY, args, dir, {}, setup);
}

RunResult run(const std::vector<std::string>& args, const TempDir& dir) {
  return testlib::run_program(OMBRA_BINARY, args, dir.path());
}

// --- Argument echo and standard output -------------------------------------

TEST(Cli, EchoNumbersFromZeroAndStopsAtFiftyEntries) {
  TempDir dir;
  dir.write("notes.txt", std::string(100, 'n'));  // a regular file, not a packet
  std::vector<std::string> args;
  for (int i = 1; i < 60; ++i) args.push_back("/e=x" + std::to_string(i));
  // Beyond the fiftieth entry nothing is looked at, options included.
  args[50] = "/?";
  args[52] = "/e=new";
  auto r = run(args, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, echo_of(std::vector<std::string>(args.begin(), args.begin() + 49)));
  EXPECT_NE(r.err.find("No files to process.\r\n"), std::string::npos) << r.err;
}

TEST(Cli, EchoShowsArgumentsWhole) {
  TempDir dir;
  dir.write("notes.txt", "n");
  const std::vector<std::string> args{"", "with space", std::string(200, 'L'), "\xC4\xFE"};
  auto r = run(args, dir);
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the first is neither an option nor a directory
  EXPECT_EQ(r.out, echo_of(args));
}

TEST(Cli, StandardOutputCarriesOnlyTheEcho) {
  TempDir dir;
  write_two_packets(dir);
  auto r = run({"-e=pkt"}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, echo_of({"-e=pkt"}));
  // Without a terminal the console is standard error, rendered as UTF-8.
  EXPECT_EQ(r.err.rfind(kBanner, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\xE2\x96\xA0 Master buffer: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\xC2\xB7 (Roughly between "), std::string::npos) << r.err;
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "\xE2\x94\x80";
  EXPECT_NE(r.err.find(rule + "\r\nProcessing "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\r\nRenaming .NEW files to PKT files\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(dir.list(), std::vector<std::string>{"00000001.PKT"});
}

// --- Options ----------------------------------------------------------------

TEST(Cli, UsageEndsTheRunAfterEchoAndBanner) {
  const std::vector<std::vector<std::string>> cases{
      {"/?"}, {"-?"}, {"foo", "/?x"}, {"/e=QQQ", "-?"}, {"/e=new", "/?"}, {"/E=A", "/?", "-e=B"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    dir.write("00000001.PKT", packet("x"));
    const auto before = snapshot(dir);
    auto r = run(args, dir);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_EQ(r.out, echo_of(args));
    EXPECT_EQ(r.err, kBanner + kUsage);
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST(Cli, RefusedExtensionEndsTheRunBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"/e=new"}, "NEW"},
      {{"-e=.kll"}, "KLL"},
      {{"/e=Bad"}, "BAD"},
      {{"/e=../x"}, "./X"},
      {{"/e=" + std::string(71, 'q')}, std::string(71, 'Q')},
      // Examined by its first 127 characters.
      {{"/e=" + std::string(200, 'q')}, std::string(124, 'Q')},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("00000001.PKT", packet("x"));
    dir.write("00000002.NEW", packet("left over"));  // would be recovered by a run
    const auto before = snapshot(dir);
    auto r = run(c.args, dir);
    EXPECT_EQ(r.exit_code, 1) << c.shown;
    EXPECT_EQ(r.out, echo_of(c.args));
    EXPECT_EQ(r.err, kBanner + "Invalid extension: " + c.shown + "\r\n");
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST(Cli, ExtensionOptionSelectsThePackets) {
  TempDir dir;
  dir.write("00000001.QQQ", packet("q1"));
  dir.write("00000002.QQQ", packet("q2"));
  dir.set_mtime("00000001.QQQ", 1700000000);
  dir.set_mtime("00000002.QQQ", 1700000100);
  dir.write("00000003.PKT", packet("p"));
  const std::string pkt = dir.read("00000003.PKT");
  // The hyphen form decides over the slash form.
  auto r = run({"-e.qqq", "/e=PKT"}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"00000001.QQQ", "00000003.PKT"}));
  EXPECT_EQ(dir.read("00000003.PKT"), pkt);
  EXPECT_NE(r.err.find("Renaming .NEW files to QQQ files\r\n"), std::string::npos) << r.err;
}

TEST(Cli, EmptyExtensionLeavesOtherPacketsAlone) {
  // "/e=." leaves nothing once its full stop is gone; no default is taken.
  TempDir dir;
  dir.write("00000001.PKT", packet("p"));
  const auto before = snapshot(dir);
  auto r = run({"/e=."}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("No files to process.\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(dir), before);
}

// --- One run per directory --------------------------------------------------

class LockedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("00000001.PKT", packet("one"));
    dir.write("00000002.PKT", packet("two"));
    dir.write("00000003.NEW", packet("left over"));
    dir.write("00000004.KLL", packet("consumed"));
    before = snapshot(dir);
    fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
  TempDir dir;
  std::map<std::string, std::string> before;
  int fd = -1;
};

TEST_F(LockedDirectory, SecondRunTouchesNothing) {
  auto r = run({}, dir);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, echo_of({}));
  EXPECT_EQ(r.err, kBanner + kBusy);
  EXPECT_EQ(snapshot(dir), before);
}

TEST_F(LockedDirectory, OptionsAreJudgedBeforeTheLock) {
  auto usage = run({"/?"}, dir);
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, kBanner + kUsage);
  auto refused = run({"/e=NEW"}, dir);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, kBanner + "Invalid extension: NEW\r\n");
  EXPECT_EQ(snapshot(dir), before);
}

TEST_F(LockedDirectory, RunGoesAheadOnceTheLockIsGone) {
  ::close(fd);
  fd = -1;
  auto r = run({}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(kBusy), std::string::npos);
  EXPECT_FALSE(dir.exists("00000003.NEW"));
  EXPECT_FALSE(dir.exists("00000004.KLL"));
}

// --- Standard descriptors nobody reads, or closed ---------------------------

TEST(Cli, OutputChannelsWithNoReaderDoNotStopTheRun) {
  TempDir dir;
  write_two_packets(dir);
  // Standard output and the console both go to a pipe whose reader is gone
  // (a pager that was quit, say).
  auto r = launch({}, dir.path(), [] {
    signal(SIGPIPE, SIG_DFL);
    int p[2];
    if (pipe(p) != 0) _exit(126);
    close(p[0]);
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[1]);
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"00000001.PKT"});
}

TEST(Cli, ClosedStandardDescriptorsAreNotTakenForPackets) {
  TempDir dir;
  write_two_packets(dir);
  // Started with standard input, output and error closed and no terminal.
  auto r = launch({}, dir.path(), [] {
    close(0);
    close(1);
    close(2);
  });
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(dir.list(), std::vector<std::string>{"00000001.PKT"});
  testlib::ParsedPacket p;
  std::string error;
  ASSERT_TRUE(testlib::parse_packet(dir.read("00000001.PKT"), &p, &error)) << error;
  EXPECT_EQ(p.messages.size(), 2u);
}

// --- A write that fails ------------------------------------------------------

TEST(Cli, FailedOutputEndsWithCodeThreeAndLosesNothing) {
  TempDir dir;
  const std::string source = testlib::make_packet(
      {}, {testlib::echo_message("TEST", "big", "01 Jan 99  10:00:00", std::string(20000, 'b') + "\r")});
  dir.write("00000001.PKT", source);
  // Files may not grow past 4 KiB; the write then fails instead of killing.
  auto r = launch({}, dir.path(), [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("Error writing 00000001.new: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\xE2\x96\xA0 Time spent: "), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("00000001.PKT"), source);
}

// --- The console on a terminal ----------------------------------------------

TEST(Cli, ConsoleIsStandardErrorEvenWithATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  // This end stays open so that whatever the run wrote can be read after it.
  int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  TempDir dir;
  dir.write("00000001.PKT", packet("one"));
  // Run from a terminal with standard error redirected (2>>ombra.log).
  auto r = launch({}, dir.path(), [&slave_name] {
    int tty = ::open(slave_name.c_str(), O_RDWR);  // the session's controlling terminal
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;

  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string screen;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) screen.append(buf, static_cast<size_t>(n));
  ::close(slave);
  ::close(master);

  EXPECT_EQ(screen, "");
  EXPECT_EQ(r.out, echo_of({}));
  EXPECT_EQ(r.err.rfind(kBanner, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\xE2\x96\xA0 Index can hold 3250 messages\r\n\xE2\x94\x80"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\r\nRenaming .NEW files to PKT files\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\n\r\n");
}

}  // namespace
