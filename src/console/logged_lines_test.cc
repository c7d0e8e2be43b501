/*
 * Holds kLoggedLines against the source tree by reading the sources as text. The scan looks for
 * each use of a kind other than plain, decodes the string literal that follows it, and collects
 * pairs of kind and format. That set and the list are then compared in both directions. A last
 * test checks the shape of the listed formats themselves.
 */
#include "console/logged_lines.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace ombra {
namespace {

namespace fs = std::filesystem;

using KindedLine = std::pair<std::string, std::string>;  // the kind's name, the format

// The names must be spelled as the enumerators are, since they are compared with names searched
// for in the source text.
std::string kind_name(LineKind kind) {
  switch (kind) {
    case LineKind::kPlain:
      return "kPlain";
    case LineKind::kEvent:
      return "kEvent";
    case LineKind::kWarning:
      return "kWarning";
    case LineKind::kError:
      return "kError";
  }
  return "?";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the string literals at `at` (adjacent ones joined, as the compiler
// joins them) into `out`, escapes resolved; false when none is there.
bool read_literals(const std::string& src, size_t& at, std::string& out) {
  // Stays false if no quote is found at the start; otherwise the loop goes on until something
  // other than white space or a literal follows.
  bool any = false;
  for (;;) {
    while (at < src.size() && std::isspace(static_cast<unsigned char>(src[at]))) ++at;
    if (at >= src.size() || src[at] != '"') return any;
    any = true;
    for (++at; at < src.size() && src[at] != '"'; ++at) {
      if (src[at] != '\\') {
        out += src[at];
        continue;
      }
      const char e = src[++at];
      if (e == 'x') {
        // A hex escape runs on for as long as hex digits follow, while an octal one below stops
        // after three digits.
        int value = 0;
        while (hex_digit(src[at + 1]) >= 0) value = value * 16 + hex_digit(src[++at]);
        out += static_cast<char>(value);
      } else if (e >= '0' && e <= '7') {
        int value = e - '0';
        for (int n = 1; n < 3 && src[at + 1] >= '0' && src[at + 1] <= '7'; ++n) value = value * 8 + (src[++at] - '0');
        out += static_cast<char>(value);
      } else {
        out += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
    }
    ++at;  // the closing quote
  }
}

// Every kind that the code gives a line with its format, by file: a kind
// other than plain is always followed by the literal format it prints.
std::set<KindedLine> lines_in_code(std::vector<std::string>& unlisted_uses) {
  // A set, because the same line may be printed in several places but is listed once.
  std::set<KindedLine> found;
  for (const auto& entry : fs::recursive_directory_iterator(OMBRA_SOURCE_DIR)) {
    const std::string path = entry.path().string();
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || file.ends_with("_test.cc")) continue;
    if (!file.ends_with(".cc") && !file.ends_with(".h")) continue;
    if (file == "logged_lines.h" || file == "line_kind.h") continue;  // the list and the kinds themselves
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string src = buffer.str();
    for (const char* kind : {"kEvent", "kWarning", "kError"}) {
      const std::string use = std::string("LineKind::") + kind;
      // Finds uses by their spelling, in comments too. Only "LineKind::kError, " followed by a
      // literal counts as a line; a use followed by anything else, such as a variable, is reported
      // with its path.
      for (size_t at = src.find(use); at != std::string::npos; at = src.find(use, at + 1)) {
        size_t p = at + use.size();
        std::string format;
        if (p < src.size() && src[p] == ',' && read_literals(src, ++p, format))
          found.insert({kind, format});
        else
          unlisted_uses.push_back(path + ": " + src.substr(at, src.find('\n', at) - at));
      }
    }
  }
  return found;
}

std::string shown(const KindedLine& line) {
  std::string s = line.first + " \"";
  // Spells out CR and LF so that a failure message stays on one line.
  for (char c : line.second) s += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return s + "\"";
}

TEST(LoggedLines, TheListIsWhatTheCodePrints) {
  std::vector<std::string> unlisted_uses;
  const std::set<KindedLine> code = lines_in_code(unlisted_uses);
  // Without this, a tree with no matching lines would show up as one failure for every listed
  // line.
  ASSERT_FALSE(code.empty()) << "no source found in " << OMBRA_SOURCE_DIR;
  for (const std::string& use : unlisted_uses) ADD_FAILURE() << "a kind without its literal format: " << use;
  std::set<KindedLine> listed;
  // The pair must be unique, not the format: "Ended with exit code" is listed both as an error and
  // as an event.
  for (const LoggedLine& l : kLoggedLines)
    EXPECT_TRUE(listed.insert({kind_name(l.kind), l.format}).second) << "listed twice: " << l.format;
  for (const KindedLine& line : code) EXPECT_TRUE(listed.count(line)) << "printed but not listed: " << shown(line);
  for (const KindedLine& line : listed) EXPECT_TRUE(code.count(line)) << "listed but never printed so: " << shown(line);
}

TEST(LoggedLines, EveryLoggedLineIsOneWholeLineWithItsEnd) {
  for (const LoggedLine& l : kLoggedLines) {
    const std::string f = l.format;
    EXPECT_NE(l.kind, LineKind::kPlain) << f;
    ASSERT_TRUE(f.ends_with("\r\n")) << f;
    // The first CR or LF must be the final pair. For "a\r\nb\r\n" the first is at 1 and not at 4,
    // so a format of two lines fails.
    EXPECT_EQ(f.find_first_of("\r\n"), f.size() - 2) << f;
  }
}

}  // namespace
}  // namespace ombra
