// The command line on Unix through the real binary: the working directory
// as an argument, the program's own path, --help, --version, arguments that
// are neither option nor directory, the area list and the log named; exact
// console text and exit codes, and nothing touched when the run ends early.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"
#include "texts.h"

namespace {

using testlib::kBanner;
using testlib::kHelp;
using testlib::kUsage;
using testlib::RunResult;
using testlib::TempDir;

std::string echo_message(const std::string& area, const std::string& subject) {
  return testlib::echo_message(area, subject, "01 Jan 99  10:00:00");
}

RunResult run_in(const std::string& cwd, const std::vector<std::string>& args,
                 const std::string& program = OMBRA_BINARY) {
  return testlib::run_program(program, args, cwd);
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A start directory and, beside it, an inbound with two packets of one
// group and a leftover that a run that got as far as the leftovers renames.
// The inbound is "../<its name>" seen from the start directory.
struct Spool {
  Spool() {
    inb.write("00000001.PKT", testlib::make_packet({}, {echo_message("KEEP", "one")}));
    inb.write("00000002.PKT", testlib::make_packet({}, {echo_message("DROP", "two")}));
    inb.write("00000003.NEW", testlib::make_packet({}, {echo_message("KEEP", "left over")}));
    inb.set_mtime("00000001.PKT", 1700000000);
    inb.set_mtime("00000002.PKT", 1700000100);
    inb.set_mtime("00000003.NEW", 1700000200);
  }
  std::string relative() const { return "../" + base_name(inb.path()); }
  // Placeholders in arguments: @REL and @ABS the inbound, @ETC the inbound
  // reached through /etc/.., @START the start directory.
  std::string expand(std::string arg) const {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@REL", relative()},
                                     {"@ABS", inb.path()},
                                     {"@ETC", "/etc/.." + inb.path()},
                                     {"@START", start.path()}}) {
      for (size_t at; (at = arg.find(key)) != std::string::npos;) arg.replace(at, key.size(), value);
    }
    return arg;
  }
  std::vector<std::string> expand(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (const auto& a : args) out.push_back(expand(a));
    return out;
  }
  TempDir start;
  TempDir inb;
};

const std::vector<std::string> kUntouched{"00000001.PKT", "00000002.PKT", "00000003.NEW"};

// --- Runs that end before anything is touched -----------------------------

struct EarlyEnd {
  const char* name;
  std::vector<std::string> args;  // with the placeholders of Spool::expand
  int exit_code;
  std::string out;      // standard output: "@ECHO" the echo of the arguments, or the text
  std::string console;  // placeholders expanded too
};

void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.name; }

class EndsEarly : public ::testing::TestWithParam<EarlyEnd> {};

// The lines the binary echoes for `args` (the program name first).
std::string echo_of(const std::vector<std::string>& args) {
  std::string s = std::string("0 - ") + OMBRA_BINARY + "\n";
  for (size_t i = 0; i < args.size(); ++i) s += std::to_string(i + 1) + " - " + args[i] + "\n";
  return s;
}

TEST_P(EndsEarly, WithItsOutputTextAndCode) {
  const EarlyEnd& c = GetParam();
  Spool s;
  const std::vector<std::string> args = s.expand(c.args);
  RunResult r = run_in(s.start.path(), args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.out, c.out == "@ECHO" ? echo_of(args) : c.out);
  EXPECT_EQ(r.err, s.expand(c.console));
  EXPECT_EQ(s.inb.list(), kUntouched);
  EXPECT_EQ(s.start.list(), std::vector<std::string>{});
}

const std::string kVersion = std::string("ombra ") + OMBRA_VERSION + "\n";
const std::string kNoDirectory = ": No such file or directory\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, EndsEarly,
    ::testing::Values(
        // Help and the version on standard output, before any echo or banner.
        EarlyEnd{"help", {"--help", "@REL"}, 0, kHelp, ""}, EarlyEnd{"h", {"@REL", "-h"}, 0, kHelp, ""},
        EarlyEnd{"help_upper_case", {"--HELP"}, 0, kHelp, ""},
        EarlyEnd{"version", {"--version", "@REL"}, 0, kVersion, ""}, EarlyEnd{"capital_v", {"-V"}, 0, kVersion, ""},
        EarlyEnd{"first_of_them_wins", {"-V", "--help"}, 0, kVersion, ""},
        EarlyEnd{"help_before_version", {"-h", "-V", "-x"}, 0, kHelp, ""},
        EarlyEnd{"version_before_unknown", {"-x", "--version"}, 0, kVersion, ""},
        EarlyEnd{"help_quiet", {"-q", "--help"}, 0, kHelp, ""},
        // The usage asked for with /? or -?: on the console, after the echo and banner.
        EarlyEnd{"question_mark", {"-?"}, 1, "@ECHO", kBanner + kUsage},
        EarlyEnd{"question_mark_wins", {"-V", "--help", "/?"}, 1, "@ECHO", kBanner + kUsage},
        EarlyEnd{"question_mark_quiet", {"/?x", "-q"}, 1, "", ""},
        // Arguments that are none.
        EarlyEnd{"unknown_option", {"@REL", "-x"}, 1, "@ECHO", kBanner + "Unknown option: -x\r\n" + kUsage},
        EarlyEnd{"unknown_option_quiet", {"-q", "@REL", "-x"}, 1, "", "Unknown option: -x\r\n"},
        EarlyEnd{"not_a_v", {"-verbose"}, 1, "@ECHO", kBanner + "Unknown option: -verbose\r\n" + kUsage},
        EarlyEnd{"neither", {"inbound"}, 1, "@ECHO", kBanner + "Not a directory or option: inbound\r\n" + kUsage},
        EarlyEnd{"two_directories",
                 {"@REL", "@ABS"},
                 1,
                 "@ECHO",
                 kBanner + "Only one directory may be given: @ABS\r\n" + kUsage},
        EarlyEnd{"one_part_path", {"/no-such-inb"}, 1, "@ECHO", kBanner + "Unknown option: /no-such-inb\r\n" + kUsage},
        // Paths read as paths, and what comes after "--".
        EarlyEnd{"missing_absolute_directory",
                 {"/usr/spool/no-such-inb"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot work in /usr/spool/no-such-inb" + kNoDirectory},
        EarlyEnd{"missing_absolute_directory_quiet",
                 {"--quiet", "/var/spool/ftn/inbx"},
                 1,
                 "",
                 "Cannot work in /var/spool/ftn/inbx" + kNoDirectory},
        EarlyEnd{"one_part_path_with_slash",
                 {"/no-such-inb/"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot work in /no-such-inb/" + kNoDirectory},
        EarlyEnd{"path_of_a_file",
                 {"@ABS/00000001.PKT"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot work in @ABS/00000001.PKT: Not a directory\r\n"},
        EarlyEnd{"after_double_dash",
                 {"--", "/no-such-inb"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot work in /no-such-inb" + kNoDirectory},
        EarlyEnd{"option_after_double_dash", {"--", "-q"}, 1, "@ECHO", kBanner + "Cannot work in -q" + kNoDirectory},
        EarlyEnd{"two_after_double_dash",
                 {"--", "@REL", "x"},
                 1,
                 "@ECHO",
                 kBanner + "Only one directory may be given: x\r\n" + kUsage},
        // The files named.
        EarlyEnd{"empty_area_list_value", {"@REL", "/a="}, 1, "@ECHO", kBanner + "Unknown option: /a=\r\n" + kUsage},
        EarlyEnd{"area_list_missing",
                 {"@REL", "/a=areas.lst"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot open area list areas.lst" + kNoDirectory},
        EarlyEnd{"area_list_as_next_argument",
                 {"--areas", "areas.lst", "@REL"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot open area list areas.lst" + kNoDirectory},
        EarlyEnd{"area_list_is_a_directory",
                 {"--areas=@REL", "@REL"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot open area list @REL: Is a directory\r\n"},
        EarlyEnd{"area_list_directory_as_next_argument",
                 {"--areas", "@REL", "@REL"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot open area list @REL: Is a directory\r\n"},
        EarlyEnd{"no_areas_with_a_list",
                 {"--no-areas", "--areas", "a.lst"},
                 1,
                 "@ECHO",
                 kBanner + "An area list cannot be named with --no-areas: a.lst\r\n" + kUsage},
        EarlyEnd{"log_cannot_be_opened",
                 {"@REL", "--log=no/such/dir/ombra.log"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot open log no/such/dir/ombra.log" + kNoDirectory},
        EarlyEnd{"log_as_next_argument",
                 {"--log", "no/such/dir/ombra.log", "@REL"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot open log no/such/dir/ombra.log" + kNoDirectory},
        EarlyEnd{"log_is_a_directory",
                 {"--log", "@REL", "@REL"},
                 1,
                 "@ECHO",
                 kBanner + "Cannot open log @REL: not a regular file\r\n"},
        EarlyEnd{
            "log_without_its_value", {"@REL", "--log"}, 1, "@ECHO", kBanner + "Unknown option: --log\r\n" + kUsage},
        EarlyEnd{"refused_extension_after_the_arguments",
                 {"@REL", "/e=new"},
                 1,
                 "@ECHO",
                 kBanner + "Invalid extension: NEW\r\n"},
        EarlyEnd{"refused_extension_quiet", {"@REL", "/e=new", "-q"}, 1, "", "Invalid extension: NEW\r\n"}),
    [](const ::testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

// Runs the binary as nobody when started as root, to whom every directory
// is open. The build tree may lie where nobody cannot reach (a clone in a
// private home), so nobody runs a copy of the binary in a directory of its
// own. Exit code 125: nobody cannot reach it; 126: cannot become nobody.
struct AsNobody {
  AsNobody() {
    if (geteuid() != 0) return;
    program = bin.file("ombra");
    std::filesystem::copy_file(OMBRA_BINARY, program);
    ::chmod(bin.path().c_str(), 0755);
    ::chmod(program.c_str(), 0755);
  }
  RunResult run(const std::vector<std::string>& args, const std::string& cwd) const {
    return testlib::run_program(program, args, cwd, {}, [this] {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
      if (::access(program.c_str(), X_OK) != 0) _exit(125);
    });
  }
  TempDir bin;
  std::string program = OMBRA_BINARY;
};

TEST(EndsEarly, ADirectoryThatCannotBeEntered) {
  Spool s;
  AsNobody nobody;
  ::chmod(s.inb.path().c_str(), 0);
  ::chmod(s.start.path().c_str(), 0755);
  RunResult r = nobody.run({s.inb.path()}, s.start.path());
  ::chmod(s.inb.path().c_str(), 0700);
  ASSERT_NE(r.exit_code, 126) << "cannot become nobody";
  if (r.exit_code == 125) GTEST_SKIP() << "nobody cannot reach " << nobody.program;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kBanner + "Cannot work in " + s.inb.path() + ": Permission denied\r\n");
  EXPECT_EQ(s.inb.list(), kUntouched);
}

TEST(EndsEarly, ADirectoryThatCannotBeRead) {
  Spool s;
  AsNobody nobody;
  ::chmod(s.inb.path().c_str(), 0311);  // entered, never listed
  ::chmod(s.start.path().c_str(), 0755);
  for (bool quiet : {false, true}) {
    std::vector<std::string> args{s.inb.path()};
    if (quiet) args.insert(args.begin(), "-q");
    RunResult r = nobody.run(args, s.start.path());
    if (r.exit_code == 125 || r.exit_code == 126) ::chmod(s.inb.path().c_str(), 0700);
    ASSERT_NE(r.exit_code, 126) << "cannot become nobody";
    if (r.exit_code == 125) GTEST_SKIP() << "nobody cannot reach " << nobody.program;
    args.insert(args.begin(), nobody.program);
    std::string echo;
    for (size_t i = 0; i < args.size(); ++i) echo += std::to_string(i) + " - " + args[i] + "\n";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, quiet ? "" : echo + "Unable to open directory\r\n");
    EXPECT_EQ(r.err, (quiet ? "" : kBanner) + "Cannot read directory " + s.inb.path() + ": Permission denied\r\n");
  }
  ::chmod(s.inb.path().c_str(), 0700);
  EXPECT_EQ(s.inb.list(), kUntouched);
}

// A packet the catalogue cannot read is named, with the reason, and left
// for a later run; the run goes on.
TEST(Catalogue, APacketThatCannotBeReadIsNamed) {
  Spool s;
  AsNobody nobody;
  ::chmod(s.inb.path().c_str(), 0777);
  ::chmod(s.start.path().c_str(), 0777);
  ::chmod(s.inb.file("00000002.PKT").c_str(), 0);
  RunResult r = nobody.run({"-q", "--log=ombra.log", "--no-areas", s.inb.path()}, s.start.path());
  ::chmod(s.inb.path().c_str(), 0700);
  ASSERT_NE(r.exit_code, 126) << "cannot become nobody";
  if (r.exit_code == 125) GTEST_SKIP() << "nobody cannot reach " << nobody.program;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Recovered 00000003.NEW as 00000003.PKT\r\nCannot read 00000002.PKT: Permission denied\r\n");
  const std::string log = s.start.read("ombra.log");
  EXPECT_NE(log.find("] Cannot read 00000002.PKT: Permission denied\n"), std::string::npos) << log;
  const size_t line = log.rfind('\n', log.find("] Cannot read")) + 1;
  EXPECT_EQ(log.substr(line, 2), "? ") << log;
  // The leftover merged into the group of the packet read; the other kept.
  EXPECT_EQ(s.inb.list(), (std::vector<std::string>{"00000001.PKT", "00000002.PKT"}));
}

// A log that is no regular file is refused at once: a FIFO that nobody
// reads would hold the run forever, a device would take the lines away.
TEST(EndsEarly, ALogThatIsNoRegularFile) {
  Spool s;
  const std::string fifo = s.start.file("ombra.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& log : {std::string("ombra.log"), std::string("/dev/null")}) {
    RunResult r = run_in(s.start.path(), {"-q", "--log", log, s.inb.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot open log " + log + ": not a regular file\r\n");
  }
  EXPECT_EQ(s.inb.list(), kUntouched);
}

// --- Runs in the directory named ---------------------------------------------

struct Located {
  const char* name;
  std::string program;  // "@ETC": the binary reached through /etc/..; else its own path
  std::vector<std::string> args;
  std::string areas_at;  // where the area list lies: "start", "inbound" or "" (AREAS.BBS only)
};

void PrintTo(const Located& c, std::ostream* os) { *os << c.name; }

class WorksIn : public ::testing::TestWithParam<Located> {};

TEST_P(WorksIn, TheDirectoryNamed) {
  const Located& c = GetParam();
  if (::access("/etc/.", X_OK) != 0) GTEST_SKIP() << "no /etc to pass through";
  Spool s;
  // A list in the inbound that a remote system could have sent: it must
  // not count whenever a list is named.
  s.inb.write("AREAS.BBS", "hostile\r\np DROP\r\n");
  // Saved with bare CR line ends and the area in mixed case, as some
  // tossers export it: it lists its area all the same.
  const std::string list = "areas\rp other\rp Keep\r";
  if (c.areas_at == "start") s.start.write("areas.lst", list);
  if (c.areas_at == "inbound") s.inb.write("mine.lst", list);
  const std::string program = c.program == "@ETC" ? "/etc/.." + std::string(OMBRA_BINARY) : OMBRA_BINARY;
  RunResult r = run_in(s.start.path(), s.expand(c.args), program);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Recovered 00000003.NEW as 00000003.PKT\r\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.areas_at.empty() ? "\xC2\xB7 Total fidonet areas: 1\r\n" : "\xC2\xB7 Total fidonet areas: 2\r\n"),
            std::string::npos)
      << r.err;

  std::vector<std::string> expected = c.areas_at == "inbound"
                                          ? std::vector<std::string>{"00000001.PKT", "AREAS.BBS", "mine.lst"}
                                          : std::vector<std::string>{"00000001.PKT", "AREAS.BBS"};
  EXPECT_EQ(s.inb.list(), expected);
  testlib::ParsedPacket merged;
  std::string error;
  ASSERT_TRUE(testlib::parse_packet(s.inb.read("00000001.PKT"), &merged, &error)) << error;
  std::vector<std::string> subjects;
  for (const auto& m : merged.messages) subjects.push_back(m.subject);
  if (c.areas_at.empty())
    EXPECT_EQ(subjects, std::vector<std::string>{"two"});  // AREAS.BBS of the inbound
  else
    EXPECT_EQ(subjects, (std::vector<std::string>{"one", "left over"}));  // a load of two is not sorted
  EXPECT_EQ(s.start.list(), c.areas_at == "start" ? std::vector<std::string>{"areas.lst"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorksIn,
    ::testing::Values(Located{"relative_directory_list_outside", "", {"@REL", "/a=areas.lst"}, "start"},
                      Located{"absolute_directory", "", {"/a:areas.lst", "@ABS"}, "start"},
                      Located{"directory_beginning_with_e", "", {"@ETC", "-a=areas.lst"}, "start"},
                      Located{"program_path_beginning_with_e", "@ETC", {"--areas=@START/areas.lst", "@REL"}, "start"},
                      Located{"list_inside_the_inbound", "", {"@REL", "/a=@REL/mine.lst"}, "inbound"},
                      Located{"areas_bbs_of_the_inbound", "@ETC", {"@ABS"}, ""}),
    [](const ::testing::TestParamInfo<Located>& info) { return std::string(info.param.name); });

// Without an area list the filter is off, whatever AREAS.BBS the inbound
// holds: a remote system can send one.
TEST(NoAreas, KeepsEveryAreaWhateverTheInboundHolds) {
  Spool s;
  s.inb.write("AREAS.BBS", "hostile\r\np DROP\r\n");
  RunResult r = run_in(s.start.path(), {"--no-areas", s.inb.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find("Getting directory")),
            kBanner + "\xE2\x96\xA0 No area list read (--no-areas), message filter OFF\r\n" +
                "Recovered 00000003.NEW as 00000003.PKT\r\n");
  EXPECT_EQ(s.inb.list(), (std::vector<std::string>{"00000001.PKT", "AREAS.BBS"}));
  testlib::ParsedPacket merged;
  std::string error;
  ASSERT_TRUE(testlib::parse_packet(s.inb.read("00000001.PKT"), &merged, &error)) << error;
  std::vector<std::string> subjects;
  for (const auto& m : merged.messages) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"two", "left over", "one"}));  // by area, then subject
}

}  // namespace
