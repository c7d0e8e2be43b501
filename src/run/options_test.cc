#include "run/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "param_name.h"
#include "test_support.h"

namespace ombra {
namespace {

const char kUsage[] =
    "Ombra.Exe Options:\r\n /e=PKT    Specifies you are working with .PKT files\r\n /e=QQQ    Specifies you are "
    "working with .QQQ files\r\n";

// Stores `args` (the program name first) as the run driver would.
void store(Run& run, const std::vector<std::string>& args) {
  run.cmd.arg_count = static_cast<uint32_t>(args.size());
  for (size_t i = 0; i < args.size(); ++i) run.cmd.arg_table[i] = args[i].c_str();
}

enum class Outcome { kExtension, kUsage, kInvalid };

struct OptionCase {
  std::vector<std::string> args;  // program name first
  Outcome outcome;
  std::string ext;  // the extension, or the refused value
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << '[' << a << ']';
}

class ParseOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ParseOptions, SetsExtensionOrEndsRun) {
  const OptionCase& c = GetParam();
  testkit::TestRun t;
  store(t.run, c.args);
  const bool go_on = parse_options(t.run);
  switch (c.outcome) {
    case Outcome::kExtension:
      EXPECT_TRUE(go_on);
      EXPECT_STREQ(t.run.cmd.packet_ext, c.ext.c_str());
      EXPECT_EQ(t.console.text, "");
      break;
    case Outcome::kUsage:
      EXPECT_FALSE(go_on);
      EXPECT_EQ(t.run.exit_code, 1);
      EXPECT_EQ(t.console.text, kUsage);
      break;
    case Outcome::kInvalid:
      EXPECT_FALSE(go_on);
      EXPECT_EQ(t.run.exit_code, 1);
      EXPECT_EQ(t.console.text, "Invalid extension: " + c.ext + "\r\n");
      break;
  }
}

const std::string k70(70, 'X');

INSTANTIATE_TEST_SUITE_P(
    Table, ParseOptions,
    ::testing::Values(
        OptionCase{{"ombra"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/e=qqq"}, Outcome::kExtension, "QQQ"},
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
        OptionCase{{"ombra", "/e", "QQQ"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/e QQQ"}, Outcome::kExtension, "QQQ"},
        OptionCase{{"ombra", "/EXT=QQQ"}, Outcome::kExtension, "XT=QQQ"},
        OptionCase{{"ombra", "/e=AAA", "-e=BBB"}, Outcome::kExtension, "BBB"},
        OptionCase{{"ombra", "-e=BBB", "/e=AAA"}, Outcome::kExtension, "BBB"},
        OptionCase{{"ombra", "/e=AAA", "/e=BBB"}, Outcome::kExtension, "AAA"},
        OptionCase{{"-eZZZ"}, Outcome::kExtension, "ZZZ"},
        OptionCase{{"/e=AAA", "/e=BBB"}, Outcome::kExtension, "AAA"},
        OptionCase{{"ombra", "foo", "/x", "/help"}, Outcome::kExtension, "PKT"},
        OptionCase{{"ombra", "/e=\xe4xt"}, Outcome::kExtension, "\xe4XT"},
        OptionCase{{"ombra", "/e=NEWS"}, Outcome::kExtension, "NEWS"},
        OptionCase{{"ombra", "/e=..NEW"}, Outcome::kExtension, ".NEW"},
        OptionCase{{"ombra", "/e=" + k70}, Outcome::kExtension, k70},
        OptionCase{{"ombra", "/?"}, Outcome::kUsage, ""},
        OptionCase{{"ombra", "-?"}, Outcome::kUsage, ""},
        OptionCase{{"ombra", "/?x"}, Outcome::kUsage, ""},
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
        OptionCase{{"ombra", "/e=" + std::string(124, 'a') + "zzzzz"}, Outcome::kInvalid, std::string(124, 'A')}),
    [](const auto& info) {
      std::string args;
      for (size_t i = 1; i < info.param.args.size(); ++i) args += info.param.args[i] + " ";
      return testlib::numbered_name(info.index, args.empty() ? "no arguments" : args);
    });

TEST(FindOption, ReturnsTheWholeUpperCasedArgument) {
  testkit::TestRun t;
  std::vector<std::string> args{"ombra", "foo", "/eXtra=1", "/e=2"};
  store(t.run, args);
  const char* p = find_option(t.run, "/E");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, t.run.cmd.arg_copy);
  EXPECT_STREQ(p, "/EXTRA=1");
  EXPECT_EQ(find_option(t.run, "-e"), nullptr);
  EXPECT_STREQ(option_value(t.run, "-e"), "");
  EXPECT_STREQ(option_value(t.run, "/e"), "XTRA=1");
}

TEST(FindOption, NothingMatchesWithoutArguments) {
  testkit::TestRun t;
  EXPECT_EQ(find_option(t.run, "/e"), nullptr);
  EXPECT_TRUE(parse_options(t.run));
  EXPECT_STREQ(t.run.cmd.packet_ext, "PKT");
}

}  // namespace
}  // namespace ombra
