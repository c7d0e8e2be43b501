// Spools of more packets than the catalogue holds: one run makes as many
// passes over the catalogue as the spool needs, each with the console lines
// of a whole catalogue and merge, and reads every message once.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "expect.h"
#include "files.h"
#include "packets.h"

namespace {

using testlib::HeaderSpec;
using testlib::TempDir;

constexpr size_t kCatalogue = 3200;
constexpr int64_t kT0 = 1700000000;

const std::string kSquare = "\xE2\x96\xA0";  // 0xFE
const std::string kDot = "\xC2\xB7";         // 0xFA

std::string budget_report() {
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "\xE2\x94\x80";
  return kSquare + " Master buffer: 4128768\r\n" + kDot +
         " (Roughly between 252 and 2752 messages, depending on size)\r\n" + kSquare +
         " Fast read buffering enabled\r\n" + kSquare + " Fast write buffering enabled\r\n" + kSquare +
         " Index can hold 3250 messages\r\n" + rule;
}

// The entries of a directory in the order it yields them. Deleting and
// adding files leaves the order of the others as it was, so this is the
// order of every pass's walk.
std::vector<std::string> walk_order(const TempDir& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  return names;
}

/// A spool of one-message packets, numbered in age order, whose headers
/// take turns among `headers`; with what a run over it must print.
struct Spool {
  std::vector<HeaderSpec> headers;
  std::vector<std::string> files;  // by age
  std::vector<std::string> extra;  // files of the extension that are no packets of the catalogue

  std::string name(size_t i) const {
    char n[16];
    std::snprintf(n, sizeof n, "%08zX.PKT", i);
    return n;
  }
  size_t header_of(size_t i) const { return i % headers.size(); }

  void write(const TempDir& dir, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      files.push_back(name(i));
      dir.write(files.back(), testlib::make_packet(headers[header_of(i)], {message(i)}));
      dir.set_mtime(files.back(), kT0 + 2 * static_cast<int64_t>(i));
    }
  }
  static std::string subject(size_t i) { return "m" + std::to_string(i); }
  static std::string message(size_t i) {
    return testlib::echo_message("TEST.AREA", subject(i), "01 Jan 99  10:00:00");
  }

  // The console of the passes from the first "Getting directory" on, and
  // the merged packets each group leaves (by name, the subjects in it).
  std::string expected(const std::vector<std::string>& order, std::map<std::string, std::set<std::string>>* out) const {
    std::map<std::string, size_t> age;
    for (size_t i = 0; i < files.size(); ++i) age[files[i]] = i;
    std::set<std::string> done, refused;
    std::string text;
    for (int pass = 0;; ++pass) {
      text +=
          "Getting directory of files and their header information.\r\n"
          "(This may take a moment if you have quite a few files.)\r\n";
      std::vector<size_t> taken;
      for (const std::string& f : order) {
        if (taken.size() == kCatalogue) break;
        if (std::find(extra.begin(), extra.end(), f) != extra.end()) {
          if (refused.insert(f).second)
            text += "Filename: " + f.substr(0, f.find('.')) +
                    ".PKT is too long; DOS name limitations are in effect.\r\n";
          continue;
        }
        if (!age.count(f) || done.count(f)) continue;
        taken.push_back(age[f]);
        char line[80];
        std::snprintf(line, sizeof line, ". %3zu File: %12s Signature: %x\r", taken.size(), f.c_str(),
                      testlib::header_signature(testlib::make_header(headers[header_of(age[f])])));
        text += line;
      }
      text += kSquare + " " + std::to_string(taken.size()) + " files to process.\r\n";
      if (pass == 0) text += budget_report();
      std::sort(taken.begin(), taken.end());
      std::set<size_t> merged;
      for (size_t first : taken) {
        if (merged.count(first)) continue;
        const HeaderSpec& h = headers[header_of(first)];
        text += "\r\nProcessing " + name(first) + ".. from " + std::to_string(h.orig_net) + "/" +
                std::to_string(h.orig_node) + " to " + std::to_string(h.dest_net) + "/" +
                std::to_string(h.dest_node) + "\r\n";
        size_t n = 0;
        for (size_t i : taken) {
          if (header_of(i) != header_of(first)) continue;
          text += "Reading " + name(i) + "\r\n";
          merged.insert(i);
          (*out)[name(first)].insert(subject(i));
          ++n;
        }
        const std::string count = std::to_string(n);
        text += count + " msgs: Sorting.. Writing.. Killing completed sources... Continuing.\r\n" + kDot +
                " Time spent: #.# seconds\r\n" + kDot + " messages: " + count + " in, " + count + " out.\r\n" +
                kDot + " # per second (average msgs in->out time).\r\n";
      }
      for (size_t i : taken) done.insert(name(i));
      if (taken.size() < kCatalogue) break;
    }
    const std::string total = std::to_string(files.size());
    return text + "\r\nRenaming .NEW files to PKT files\r\n" + kSquare + " Time spent: #.# seconds\r\n" + kSquare +
           " messages: " + total + " in, " + total + " out.\r\n" + kSquare +
           " # per second (average msgs in->out time, including overhead).\r\n\r\n";
  }
};

// Equal, or where the two first differ, with some text around it.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 200 ? 0 : at - 200;
  return ::testing::AssertionFailure() << "differs at byte " << at << "\ngot:  ..." << got.substr(from, 400)
                                       << "\nwant: ..." << want.substr(from, 400);
}

std::string after_intro(const std::string& console) {
  const size_t at = console.find("Getting directory");
  return at == std::string::npos ? console : console.substr(at);
}

// Every message of the spool is in exactly one packet, the one its group
// was merged into, and nothing else is left.
void expect_merged(const TempDir& dir, const std::map<std::string, std::set<std::string>>& merged,
                   const std::vector<std::string>& others = {}) {
  std::vector<std::string> names;
  for (const auto& [name, subjects] : merged) names.push_back(name);
  names.insert(names.end(), others.begin(), others.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(dir.list(), names);
  for (const auto& [name, subjects] : merged) {
    testlib::ParsedPacket p;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(dir.read(name), &p, &error)) << name << ": " << error;
    std::multiset<std::string> got;
    for (const auto& m : p.messages) got.insert(m.subject);
    EXPECT_EQ(got, std::multiset<std::string>(subjects.begin(), subjects.end())) << name;
  }
}

TEST(Passes, MergeASpoolLargerThanTheCatalogueInOneRun) {
  TempDir dir;
  Spool spool;
  spool.headers.resize(2);
  spool.headers[1].orig_node = 7;
  spool.write(dir, 2 * kCatalogue + 100);
  const std::vector<std::string> order = walk_order(dir);

  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 2000));
  std::map<std::string, std::set<std::string>> merged;
  const std::string want = spool.expected(order, &merged);
  EXPECT_EQ(merged.size(), 6u);  // two groups in each of three passes
  EXPECT_TRUE(same_text(testlib::mask_times(after_intro(r.err)), want));
  EXPECT_EQ(r.err.find("No files to process."), std::string::npos);
  expect_merged(dir, merged);
}

// A spool of exactly one catalogue: the second pass finds nothing and ends
// with its count; a file refused by name is reported once for the run.
TEST(Passes, AnEmptyLaterPassEndsAfterItsCount) {
  TempDir dir;
  Spool spool;
  spool.headers.resize(1);
  spool.write(dir, kCatalogue);
  spool.extra.push_back("LONGNAME9.PKT");
  dir.write("LONGNAME9.PKT", testlib::make_packet({}, {Spool::message(99999)}));
  const std::vector<std::string> order = walk_order(dir);

  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  ASSERT_EQ(r.exit_code, 0);
  std::map<std::string, std::set<std::string>> merged;
  const std::string got = testlib::mask_times(after_intro(r.err));
  EXPECT_TRUE(same_text(got, spool.expected(order, &merged)));
  EXPECT_NE(got.find(kSquare + " 0 files to process.\r\n\r\nRenaming .NEW files"), std::string::npos);
  EXPECT_EQ(got.find("is too long"), got.rfind("is too long"));
  EXPECT_EQ(got.find("No files to process."), std::string::npos);
  expect_merged(dir, merged, {"LONGNAME9.PKT"});
}

// A packet still being written is skipped once for the run: later passes
// leave it out without a word, and it stays as it is for the next run.
TEST(Passes, ASkippedPacketIsReportedOnce) {
  TempDir dir;
  Spool spool;
  spool.headers.resize(1);
  spool.write(dir, kCatalogue + 10);
  const std::string growing =
      testlib::make_packet({}, {testlib::echo_message("TEST.AREA", "growing", "01 Jan 99  10:00:00")}, false);
  dir.write("WRITING.PKT", growing);  // no terminator yet, written just now

  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path());
  ASSERT_EQ(r.exit_code, 0);
  const std::string line = "Skipped WRITING.PKT: it is being written\r\n";
  ASSERT_NE(r.err.find(line), std::string::npos);
  EXPECT_EQ(r.err.find(line), r.err.rfind(line));
  EXPECT_NE(r.err.find("Getting directory"), r.err.rfind("Getting directory"));  // a second pass ran
  EXPECT_EQ(dir.read("WRITING.PKT"), growing);
}

// A write that fails stops the run where it is: no pass follows, although
// the table was full and a source consumed, and every message is still in
// its source or merged.
TEST(Passes, NoPassFollowsAFailedWrite) {
  TempDir dir;
  Spool spool;
  spool.headers.resize(1);
  spool.write(dir, kCatalogue - 1);
  HeaderSpec other;
  other.orig_node = 9;
  dir.write("OLDEST.PKT", testlib::make_packet(other, {testlib::echo_message("TEST.AREA", "oldest", "01 Jan 99  10:00:00")}));
  dir.set_mtime("OLDEST.PKT", kT0 - 100);
  // Files may grow to 64 KiB: the merged packet of 3200 messages cannot.
  auto r = testlib::run_program(OMBRA_BINARY, {}, dir.path(), {}, [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("Error writing "), std::string::npos) << r.err.substr(r.err.size() - 2000);
  EXPECT_EQ(r.err.find("Getting directory"), r.err.rfind("Getting directory"));
  EXPECT_NE(r.err.find("\r\nRenaming .NEW files to PKT files\r\n"), std::string::npos);
  std::multiset<std::string> subjects;
  for (const std::string& name : dir.list()) {
    testlib::ParsedPacket p;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(dir.read(name), &p, &error)) << name << ": " << error;
    for (const auto& m : p.messages) subjects.insert(m.subject);
  }
  for (size_t i = 0; i < spool.files.size(); ++i) EXPECT_EQ(subjects.count(Spool::subject(i)), 1u) << i;
  EXPECT_EQ(subjects.count("oldest"), 1u);
  EXPECT_EQ(subjects.size(), kCatalogue);
}

}  // namespace
