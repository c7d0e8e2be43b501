/*
 * Checks how a command line is sorted into options, values and a directory, and what the parser
 * then leaves in the command line record or prints on the console. A test builds a fresh run,
 * stores its arguments through a helper that also classifies them, and then calls the parser or
 * one of the lookups. That order matters, because the lookups go by the role given to an argument
 * and not by its text alone. Large tables carry most of the cases, and small tests cover the
 * lookups themselves, down to a run with nothing stored.
 */
#include "run/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "param_name.h"
#include "test_support.h"
#include "texts.h"

namespace ombra {
namespace {

using testlib::kUsage;

// Stores `args` (the program name first) as the run driver would.
void store(Run& run, const std::vector<std::string>& args) {
  // The table keeps pointers into the strings of `args`, so the vector must outlive all use of the
  // run. Nothing here checks the count, which must stay within kMaxArgs (50).
  run.cmd.arg_count = static_cast<uint32_t>(args.size());
  for (size_t i = 0; i < args.size(); ++i) run.cmd.arg_table[i] = args[i].c_str();
  // Roles come last because classifying reads the count and the table just filled. Without them
  // each argument would keep the default role, kOption, and a value or directory would be parsed
  // as an option.
  classify_arguments(run);
}

// The ways a parse can end, told apart by what reaches the console: nothing, the usage alone, one
// line about the extension, or one line followed by the usage.
enum class Outcome { kExtension, kUsage, kInvalid, kRefused };

// One row of the table. How `ext` is read depends on `outcome`; for kUsage it is ignored and left
// empty.
struct OptionCase {
  std::vector<std::string> args;  // program name first
  Outcome outcome;
  std::string ext;  // the extension, the refused value, or the line before the usage text
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The brackets keep
// an empty argument visible, as [], and show where an argument holding a space begins and ends.
void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << '[' << a << ']';
}

class ParseOptions : public ::testing::TestWithParam<OptionCase> {};

// Calls the parser without early_request before it, so -V and --help are merely accepted here and
// the run goes on with PKT.
TEST_P(ParseOptions, SetsExtensionOrEndsRun) {
  const OptionCase& c = GetParam();
  testkit::TestRun t;
  store(t.run, c.args);
  const RunStep step = parse_options(t.run);
  const bool go_on = static_cast<bool>(step);
  switch (c.outcome) {
    case Outcome::kExtension:
      EXPECT_TRUE(go_on);
      // Worth comparing only when the run goes on: take_extension fills packet_ext after the
      // extension has passed extension_refused, so a refusal leaves it unset.
      EXPECT_STREQ(t.run.cmd.packet_ext, c.ext.c_str());
      EXPECT_EQ(t.console.text, "");
      break;
    case Outcome::kUsage:
      EXPECT_FALSE(go_on);
      EXPECT_EQ(step.exit_code(), 1);
      // The whole console text is compared, so the usage must appear once with no complaint before
      // it, even when another argument, such as foo, would be refused by itself.
      EXPECT_EQ(t.console.text, kUsage);
      break;
    case Outcome::kInvalid:
      EXPECT_FALSE(go_on);
      EXPECT_EQ(step.exit_code(), 1);
      // No usage follows here, because take_extension ends the run itself and does not go through
      // refuse_argument. The value is shown upper-cased and without its first full stop: /e=../x
      // is reported as ./X.
      EXPECT_EQ(t.console.text, "Invalid extension: " + c.ext + "\r\n");
      break;
    case Outcome::kRefused:
      EXPECT_FALSE(go_on);
      EXPECT_EQ(step.exit_code(), 1);
      // The line names the argument as written, since it is printed from arg_table and not from
      // the upper-cased copy. refuse_argument then adds the usage.
      EXPECT_EQ(t.console.text, c.ext + "\r\n" + kUsage);
      break;
  }
}

// The longest extension accepted, as extension_refused turns down lengths above 70; one more
// letter makes 71 and is refused. With its terminator it takes 71 of the 80 bytes of packet_ext.
const std::string k70(70, 'X');

// For the extension, the first match of one spelling wins, but -e is looked up after /e and
// overwrites it: /e=AAA /e=BBB gives AAA, while -e=BBB /e=AAA gives BBB. At most one separator is
// dropped, so /e==QQQ gives =QQQ. In the long case, the 3 characters of /e= and 124 letters fill
// the 127 examined, so the z's are cut off and the 124 left are still too many. /eQQQ/x has a
// second slash with no = or : before it, so it is a directory and the extension stays PKT.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseOptions,
    ::testing::Values(
        OptionCase{{"ombra"}, Outcome::kExtension, "PKT"}, OptionCase{{"ombra", "/e=qqq"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "/E:QQQ"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "-e=QQQ"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "/eQQQ"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "-e-qqq"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "/e=.qqq"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "/e.qqq"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "/e==QQQ"}, Outcome::kExtension, "=QQQ"},
        OptionCase{{"ombra", "/e="}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/e"}, Outcome::kExtension, "PKT"},
        // The value is not empty before its full stop goes, so no default.
        OptionCase{{"ombra", "/e=."}, Outcome::kExtension, ""},
        OptionCase{{"ombra", "/e=..QQQ"}, Outcome::kExtension, ".QQQ"},
        OptionCase{{"ombra", "/e", "QQQ"}, Outcome::kRefused, "Not a directory or option: QQQ"},
        OptionCase{{"ombra", "/e QQQ"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "/EXT=QQQ"}, Outcome::kExtension, "XT=QQQ"},
        OptionCase{{"ombra", "/e=AAA", "-e=BBB"}, Outcome::kExtension, "BBB"},
        OptionCase{{"ombra", "-e=BBB", "/e=AAA"}, Outcome::kExtension, "BBB"},
        OptionCase{{"ombra", "/e=AAA", "/e=BBB"}, Outcome::kExtension, "AAA"},
        // The program name is never an option.
        OptionCase{{"-eZZZ"}, Outcome::kExtension, "PKT"}, OptionCase{{"/e=AAA", "/e=BBB"}, Outcome::kExtension, "BBB"},
        OptionCase{{"/etc/fido/ombra"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "foo", "/x", "/help"}, Outcome::kRefused, "Not a directory or option: foo"},
        OptionCase{{"ombra", "/x", "foo"}, Outcome::kRefused, "Unknown option: /x"},
        OptionCase{{"ombra", "/help"}, Outcome::kRefused, "Unknown option: /help"},
        OptionCase{{"ombra", "-verbose"}, Outcome::kRefused, "Unknown option: -verbose"},
        // A path is never an option, whether or not it names a directory.
        OptionCase{{"ombra", "/usr/spool/no-such-inbound"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/eQQQ/x"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/no-such-inbound/", "/x/y"}, Outcome::kRefused, "Only one directory may be given: /x/y"},
        OptionCase{{"ombra", "/no-such-inbound"}, Outcome::kRefused, "Unknown option: /no-such-inbound"},
        OptionCase{{"ombra", "/a:/etc/ftn/x", "/e=a/b"}, Outcome::kInvalid, "A/B"},
        OptionCase{{"ombra", "/unpack"}, Outcome::kRefused, "Unknown option: /unpack"},
        OptionCase{{"ombra", "-qq"}, Outcome::kRefused, "Unknown option: -qq"},
        OptionCase{{"ombra", "--"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "--", "-x", "-y"}, Outcome::kRefused, "Only one directory may be given: -y"},
        OptionCase{{"ombra", "/", "--", "/"}, Outcome::kRefused, "Only one directory may be given: /"},
        OptionCase{{"ombra", "---"}, Outcome::kRefused, "Unknown option: ---"},
        OptionCase{{"ombra", "/a"}, Outcome::kRefused, "Unknown option: /a"},
        OptionCase{{"ombra", "--no-areas", "/a=Areas.Lst"},
                   Outcome::kRefused,
                   "An area list cannot be named with --no-areas: Areas.Lst"},
        OptionCase{
            {"ombra", "--areas=x", "--NO-AREAS"}, Outcome::kRefused, "An area list cannot be named with --no-areas: x"},
        OptionCase{{"ombra", "--no-area"}, Outcome::kRefused, "Unknown option: --no-area"},
        OptionCase{{"ombra", "/a="}, Outcome::kRefused, "Unknown option: /a="},
        OptionCase{{"ombra", "--areas="}, Outcome::kRefused, "Unknown option: --areas="},
        OptionCase{{"ombra", "--log="}, Outcome::kRefused, "Unknown option: --log="},
        OptionCase{{"ombra", "--log"}, Outcome::kRefused, "Unknown option: --log"},
        OptionCase{{"ombra", "--log", ""}, Outcome::kRefused, "Unknown option: --log"},
        OptionCase{{"ombra", "--AREAS"}, Outcome::kRefused, "Unknown option: --AREAS"},
        OptionCase{{"ombra", "--state="}, Outcome::kRefused, "Unknown option: --state="},
        OptionCase{{"ombra", "--log", "x", "y"}, Outcome::kRefused, "Not a directory or option: y"},
        OptionCase{{"ombra", "-a", "x"}, Outcome::kRefused, "Unknown option: -a"},
        OptionCase{{"ombra", ""}, Outcome::kRefused, "Not a directory or option: "},
        OptionCase{{"ombra", "inbound"}, Outcome::kRefused, "Not a directory or option: inbound"},
        OptionCase{{"ombra", "/", "."}, Outcome::kRefused, "Only one directory may be given: ."},
        OptionCase{{"ombra", "/", "-x", "."}, Outcome::kRefused, "Unknown option: -x"},
        // A directory is never an option, whatever it begins with.
        OptionCase{{"ombra", "/etc"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/etc", "/e=QQQ"}, Outcome::kExtension, "QQQ"},
        // Help and the version are answered before the options are read.
        OptionCase{{"ombra", "-V", "--help"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/e=\xe4xt"}, Outcome::kExtension, "\xe4XT"},
        OptionCase{{"ombra", "/e=NEWS"}, Outcome::kExtension, "NEWS"},
        OptionCase{{"ombra", "/e=..NEW"}, Outcome::kExtension, ".NEW"},
        OptionCase{{"ombra", "/e=" + k70}, Outcome::kExtension, k70}, OptionCase{{"ombra", "/?"}, Outcome::kUsage, ""},
        OptionCase{{"ombra", "-?"}, Outcome::kUsage, ""}, OptionCase{{"ombra", "/?x"}, Outcome::kUsage, ""},
        OptionCase{{"ombra", "/e=QQQ", "foo", "-?"}, Outcome::kUsage, ""},
        // Usage is tested before the extension is judged.
        OptionCase{{"ombra", "/e=new", "/?"}, Outcome::kUsage, ""},
        OptionCase{{"ombra", "/e=new"}, Outcome::kInvalid, "NEW"},
        OptionCase{{"ombra", "/e=.Kll"}, Outcome::kInvalid, "KLL"},
        OptionCase{{"ombra", "-e=bad"}, Outcome::kInvalid, "BAD"},
        OptionCase{{"ombra", "/e=PKT", "-e=new"}, Outcome::kInvalid, "NEW"},
        OptionCase{{"ombra", "/e=a/b"}, Outcome::kInvalid, "A/B"},
        OptionCase{{"ombra", "/e=../x"}, Outcome::kInvalid, "./X"},
        OptionCase{{"ombra", "/e=" + k70 + "Y"}, Outcome::kInvalid, k70 + "Y"},
        // Only the first 127 characters of an argument are examined.
        OptionCase{{"ombra", "/e=" + std::string(124, 'a') + "zzzzz"}, Outcome::kInvalid, std::string(124, 'A')},
        // The quarantine packets' and progress records' extensions.
        OptionCase{{"ombra", "/e=b00"}, Outcome::kInvalid, "B00"},
        OptionCase{{"ombra", "-e=.B99"}, Outcome::kInvalid, "B99"},
        OptionCase{{"ombra", "/e=Jnl"}, Outcome::kInvalid, "JNL"},
        OptionCase{{"ombra", "/e=B9"}, Outcome::kExtension, "B9"},
        OptionCase{{"ombra", "/e=B0A"}, Outcome::kExtension, "B0A"},
        OptionCase{{"ombra", "/e=B100"}, Outcome::kExtension, "B100"}),
    [](const auto& info) {
      // Starting at 1 leaves out the program name, so {"-eZZZ"} and {"ombra"} both end up as "no
      // arguments". The index goes into the name as well, because GoogleTest needs distinct names
      // within a suite.
      std::string args;
      for (size_t i = 1; i < info.param.args.size(); ++i) args += info.param.args[i] + " ";
      return testlib::numbered_name(info.index, args.empty() ? "no arguments" : args);
    });

// File names point into the argument as written, past its prefix, and not into the upper-cased
// copy. That keeps their case and their length: the 300 letters after --log= come back whole
// although only 127 characters are examined.
TEST(ParseOptions, NamesAndFlagsAreTakenAsWritten) {
  // A row may stop after `unpack`, because the later members have defaults. An empty string stands
  // for a name that was not given.
  struct Case {
    std::vector<std::string> args;
    std::string areas, log;
    bool quiet, unpack, no_areas = false;
    std::string state = "", directory = "";
  } cases[] = {
      // The next argument is the value, whatever it looks like.
      {{"ombra", "--log", "/var/log/binkd/Ombra.log"}, "", "/var/log/binkd/Ombra.log", false, false},
      {{"ombra", "--LOG", "-q"}, "", "-q", false, false},
      {{"ombra", "--areas", "/"}, "/", "", false, false},
      {{"ombra", "--areas", "--log", "--log", "--areas"}, "--log", "--areas", false, false},
      {{"ombra", "--state", "/var/lib/ombra", "/x/y"}, "", "", false, false, false, "/var/lib/ombra", "/x/y"},
      {{"ombra", "--State=St"}, "", "", false, false, false, "St"},
      {{"ombra", "--", "-q"}, "", "", false, false, false, "", "-q"},
      {{"ombra", "--log", "--", "--", "/a=x"}, "", "--", false, false, false, "", "/a=x"},
      {{"ombra", "--no-areas"}, "", "", false, false, true},
      {{"ombra", "--No-Areas", "-q"}, "", "", true, false, true},
      {{"ombra", "/a=Lists/Areas.bbs"}, "Lists/Areas.bbs", "", false, false},
      {{"ombra", "-a=x"}, "x", "", false, false},
      {{"ombra", "/A:/etc/ftn/areas"}, "/etc/ftn/areas", "", false, false},
      {{"ombra", "--AREAS=Mixed.Case"}, "Mixed.Case", "", false, false},
      {{"ombra", "/a=first", "--areas=second"}, "second", "", false, false},
      {{"ombra", "--log=/var/log/binkd/Ombra.log", "-q"}, "", "/var/log/binkd/Ombra.log", true, false},
      {{"ombra", "--Quiet", "/u"}, "", "", true, true},
      {{"ombra", "--UNPACK"}, "", "", false, true},
      {{"ombra", "--log=" + std::string(300, 'L')}, "", std::string(300, 'L'), false, false},
  };
  for (const Case& c : cases) {
    // A new run for each row, since parsing sets fields but does not clear them; a directory left
    // from an earlier row would make the next one a second directory and be refused.
    testkit::TestRun t;
    store(t.run, c.args);
    // parse_options accepts -q without setting the flag, so it is set here from wants_quiet, which
    // needs the roles from store.
    t.run.cmd.quiet = wants_quiet(t.run);
    // Printing args[1] is possible because each row has an argument after the program name.
    ASSERT_TRUE(parse_options(t.run)) << c.args[1] << "\n" << t.console.text;
    // A null pointer is read as "", which cannot hide an empty name, as option_of refuses an
    // option whose value is empty.
    EXPECT_EQ(t.run.cmd.area_list ? t.run.cmd.area_list : "", c.areas);
    EXPECT_EQ(t.run.cmd.log_path ? t.run.cmd.log_path : "", c.log);
    EXPECT_EQ(t.run.cmd.quiet, c.quiet);
    EXPECT_EQ(t.run.cmd.unpack, c.unpack);
    EXPECT_EQ(t.run.cmd.no_areas, c.no_areas);
    EXPECT_EQ(t.run.cmd.state_dir ? t.run.cmd.state_dir : "", c.state);
    EXPECT_EQ(t.run.cmd.directory ? t.run.cmd.directory : "", c.directory);
    // No row names an extension, so the default must come through whatever else was given.
    EXPECT_STREQ(t.run.cmd.packet_ext, "PKT");
  }
}

TEST(ParseOptions, TheDirectoryArgumentIsKept) {
  testkit::TestRun t;
  const std::string dir = t.dir.path();
  // A named vector, not a temporary in the call: the run holds pointers into these strings until
  // the last check below.
  const std::vector<std::string> args{"ombra", "-q", dir};
  store(t.run, args);
  EXPECT_TRUE(wants_quiet(t.run));
  ASSERT_TRUE(parse_options(t.run)) << t.console.text;
  EXPECT_EQ(t.run.cmd.directory, dir);
}

// early_request first searches all options for a prefix /? or -?, so -V /? and --help -?x give
// kNone. After that, whole options are compared in order and the first wins; -hq is therefore not
// -h.
TEST(EarlyRequest, TheFirstOfHelpAndVersionUnlessUsageOnTheConsole) {
  struct Case {
    std::vector<std::string> args;
    EarlyRequest request;
  } cases[] = {
      {{"ombra"}, EarlyRequest::kNone},
      {{"ombra", "-h"}, EarlyRequest::kHelp},
      {{"ombra", "--HELP", "-x"}, EarlyRequest::kHelp},
      {{"ombra", "-x", "--help"}, EarlyRequest::kHelp},
      {{"ombra", "-v"}, EarlyRequest::kVersion},
      {{"ombra", "--Version", "-h"}, EarlyRequest::kVersion},
      {{"ombra", "-h", "-V"}, EarlyRequest::kHelp},
      {{"ombra", "-V", "/?"}, EarlyRequest::kNone},
      {{"ombra", "--help", "-?x"}, EarlyRequest::kNone},
      {{"ombra", "-verbose", "-hq", "--helpme"}, EarlyRequest::kNone},
      {{"-h"}, EarlyRequest::kNone},                    // the program name is never an option
      {{"ombra", "--log", "-h"}, EarlyRequest::kNone},  // a value
      {{"ombra", "--", "-V"}, EarlyRequest::kNone},     // the directory
  };
  for (const Case& c : cases) {
    testkit::TestRun t;
    store(t.run, c.args);
    // parse_options is not called, so an unknown option such as -x does not stand in the way of
    // --help after it.
    EXPECT_EQ(early_request(t.run), c.request) << ::testing::PrintToString(c.args);
  }
}

// The test is on the text alone and does not look at the disk. In /a=b/c the = comes before the
// second slash, so it is an option; in /-/a=b it comes after, so it is a path. A lone / has no
// second slash and is not a path by this rule.
TEST(ReadsAsPath, ASecondSlashWithNoValueBeforeIt) {
  for (const char* path : {"/export/ftn/inb", "/var/spool/ftn/inbx", "/echo/", "//", "/e/x", "/?/x", "/-/a=b"})
    EXPECT_TRUE(reads_as_path(path)) << path;
  for (const char* option : {"/echo", "/a=/etc/areas", "/a:/etc/areas", "/e=a/b", "-x/y", "x/y", "/", "/a=b/c"})
    EXPECT_FALSE(reads_as_path(option)) << option;
}

// The search is by prefix and in order, so /eXtra=1 answers for /E and /e=2 is not reached.
TEST(FindOption, ReturnsTheWholeUpperCasedArgument) {
  testkit::TestRun t;
  std::vector<std::string> args{"-e=0", "foo", "/eXtra=1", "/e=2"};
  store(t.run, args);
  const char* p = find_option(t.run, "/E");
  ASSERT_NE(p, nullptr);
  // The result is the shared buffer, not a copy, so the next lookup overwrites it. The text has to
  // be checked before find_option is called again.
  EXPECT_EQ(p, t.run.cmd.arg_copy);
  EXPECT_STREQ(p, "/EXTRA=1");
  // The one argument beginning with -e is in the place of the program name, which the search skips
  // by starting at 1.
  EXPECT_EQ(find_option(t.run, "-e"), nullptr);
  EXPECT_STREQ(option_value(t.run, "-e"), "");
  // Two characters are skipped for /e. The X after them is no separator, so nothing more is
  // dropped and the later = stays in the value.
  EXPECT_STREQ(option_value(t.run, "/e"), "XTRA=1");
}

// Without store the count keeps its default of 0. The loops start at 1 and so do not run, and
// parsing falls through to the default extension.
TEST(FindOption, NothingMatchesWithoutArguments) {
  testkit::TestRun t;
  EXPECT_EQ(find_option(t.run, "/e"), nullptr);
  EXPECT_TRUE(parse_options(t.run));
  EXPECT_STREQ(t.run.cmd.packet_ext, "PKT");
}

}  // namespace
}  // namespace ombra
