// Kills the tool at every counted call of the unpacking of bundles, then
// runs it to completion: no message may be lost and none may come twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "common/ascii.h"
#include "corpus.h"

namespace {

using crash::Corpus;
using testlib::TempDir;

struct Outcome {
  bool killed = false;
  int exit_code = -1;
  std::string err;
  crash::Survey survey;
};

std::vector<crash::Call> unpack_calls(const Corpus& corpus, const std::vector<std::string>& faults = {}) {
  testlib::RunResult r;
  crash::Survey s;
  std::vector<crash::Call> calls;
  for (const auto& c : crash::trace_run(corpus, &r, &s, faults))
    if (c.phase == "unpack") calls.push_back(c);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.duplicated_messages, 0u);
  return calls;
}

// Kills a run at each of `points` (with the fault settings given), completes
// the work with a plain run and checks the result.
void kill_at_each(const Corpus& corpus, const std::vector<crash::Call>& points, const std::vector<std::string>& faults,
                  const std::string& title) {
  std::vector<Outcome> outcomes(points.size());
  crash::parallel_for(points.size(), [&](size_t i) {
    TempDir dir;
    crash::write_corpus(corpus, dir);
    std::vector<std::string> settings(faults);
    settings.push_back("OMBRA_FAULT_KILL_AT=" + std::to_string(points[i].number));
    outcomes[i].killed = crash::run_tool(dir.path(), settings, corpus.args).signal == SIGKILL;
    const auto done = crash::run_tool(dir.path(), {}, corpus.args);
    outcomes[i].exit_code = done.exit_code;
    outcomes[i].err = done.err;
    outcomes[i].survey = crash::survey(corpus, dir);
  });
  std::map<std::string, size_t> per_op;
  for (size_t i = 0; i < points.size(); ++i) {
    const crash::Call& p = points[i];
    const Outcome& o = outcomes[i];
    ++per_op[p.op];
    const std::string where = std::to_string(p.number) + " (" + p.op + " " + p.name + ")";
    EXPECT_TRUE(o.killed) << where;
    EXPECT_EQ(o.exit_code, 0) << where << "\n" << o.err;
    EXPECT_TRUE(o.survey.problems.empty()) << where << ":\n" << o.survey.summary();
    EXPECT_EQ(o.survey.duplicated_messages, 0u) << where;
  }
  std::string ops;
  for (const auto& [op, n] : per_op) ops += (ops.empty() ? "" : ", ") + op + " " + std::to_string(n);
  std::cout << title << ": " << points.size() << " kill points (" << ops << "), none lost or repeated\n";
}

// Whether the call makes a packet that a bundle gives: it names an unnamed
// file, or creates one under its name.
bool makes_packet(const crash::Call& c) {
  return (c.op == "link" && c.name == crash::kUnnamed) ||
         (c.op == "open" && c.name2 == "O_CREAT" && ombra::ends_with_ignoring_case(c.name, ".PKT"));
}

struct KillCase {
  const char* title;
  uint32_t seed;
  std::vector<std::string> faults;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.title; }

// Where the file system's sync of the whole is trusted, each batch of
// bundles is written without a sync per packet, and its packets have their
// names from the start; elsewhere each packet is synced, and named only
// then where files can be made without a name. A power failure also takes
// what was written but not synced, and the directory changes not synced
// (in order, or the deletions first).
const KillCase kKillCases[] = {
    {"kill while unpacking", 11, {crash::kTrustedFileSystem}},
    {"power loss while unpacking", 12, {crash::kTrustedFileSystem, "OMBRA_FAULT_POWER_LOSS=1"}},
    {"power loss while unpacking, deletions first", 16, {crash::kTrustedFileSystem, "OMBRA_FAULT_POWER_LOSS=3"}},
    {"kill while unpacking, each packet synced", 17, {crash::kUntrustedFileSystem}},
    {"power loss while unpacking, each packet synced", 18, {crash::kUntrustedFileSystem, "OMBRA_FAULT_POWER_LOSS=1"}},
    {"kill while unpacking, each packet synced, no unnamed files",
     13,
     {crash::kUntrustedFileSystem, "OMBRA_FAULT_NO_TMPFILE=1"}},
};

class UnpackKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(UnpackKill, AtEveryCallOfTheUnpackingLosesAndRepeatsNothing) {
  const KillCase& c = GetParam();
  const Corpus corpus = crash::make_bundled_corpus(c.seed);
  // The trace is taken without the power loss, which needs a kill.
  std::vector<std::string> traced;
  for (const std::string& f : c.faults)
    if (f.rfind("OMBRA_FAULT_POWER_LOSS", 0) != 0) traced.push_back(f);
  const auto calls = unpack_calls(corpus, traced);
  ASSERT_GT(calls.size(), 20u);
  kill_at_each(corpus, calls, c.faults, c.title);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackKill, ::testing::ValuesIn(kKillCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.title; *p; ++p)
    if (isalnum(static_cast<unsigned char>(*p))) name += *p;
  return name;
});

// Many small bundles are unpacked a batch at a time, each batch under one
// record: kills between and inside the batches, where each packet is
// synced (16 bundles a batch).
TEST(UnpackCrash, KilledAcrossBatchesOfBundlesLosesAndRepeatsNothing) {
  const Corpus corpus = crash::make_bundled_corpus(15, 1);
  const std::vector<std::string> each{crash::kUntrustedFileSystem};
  kill_at_each(corpus, unpack_calls(corpus, each), each, "kill while unpacking one-packet bundles, each synced");
}

// Where one sync covers a batch (64 bundles): kills at every call from the
// first batch's sync to its first deletion, and from its last deletion to
// the second batch's first packet; and at calls spread over the rest.
TEST(UnpackCrash, KilledAcrossBatchesSyncedWholeLosesAndRepeatsNothing) {
  const Corpus corpus = crash::make_bundled_corpus(19, 1, 75);
  const std::vector<std::string> whole{crash::kTrustedFileSystem};
  const auto calls = unpack_calls(corpus, whole);
  const size_t none = calls.size();
  size_t synced = none, first_unlink = none, last_unlink = none, next_packet = none;
  for (size_t i = 0; i < calls.size() && next_packet == none; ++i) {
    if (synced == none && calls[i].op == "syncfs") synced = i;
    if (synced == none) continue;
    if (calls[i].op == "unlink") (first_unlink == none ? first_unlink : last_unlink) = i;
    if (makes_packet(calls[i])) next_packet = i;
  }
  ASSERT_LT(next_packet, none) << "the bundles made one batch";
  ASSERT_LT(last_unlink, next_packet);
  std::vector<crash::Call> points;
  for (size_t i = 0; i < calls.size(); ++i)
    if ((i >= synced && i <= first_unlink + 1) || (i + 1 >= last_unlink && i <= next_packet)) points.push_back(calls[i]);
  for (long n : crash::spread_points(calls, 40))
    if (n < calls[synced].number || n > calls[next_packet].number)
      points.push_back(*std::find_if(calls.begin(), calls.end(), [n](const crash::Call& c) { return c.number == n; }));
  kill_at_each(corpus, points, whole, "kill while unpacking 70 one-packet bundles");
}

// The run that takes back a half-unpacked bundle is killed in turn, while it
// takes it back or unpacks it again.
TEST(UnpackCrash, KilledRecoveryOfAnUnpackingLosesAndRepeatsNothing) {
  const Corpus corpus = crash::make_bundled_corpus(14);
  const auto calls = unpack_calls(corpus);
  std::vector<long> firsts;
  for (const auto& c : calls)
    if (makes_packet(c)) firsts.push_back(c.number);  // a bundle half unpacked
  firsts = {firsts[1], firsts[firsts.size() / 2], firsts.back()};
  struct Pair {
    long first = 0, second = 0;
    bool killed = false;
    int exit_code = -1;
    crash::Survey survey;
  };
  std::vector<std::vector<Pair>> results(firsts.size());
  crash::parallel_for(firsts.size(), [&](size_t i) {
    TempDir killed, traced, scratch;
    crash::write_corpus(corpus, killed);
    crash::run_tool(killed.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(firsts[i])}, corpus.args);
    crash::copy_dir(killed, traced);
    crash::run_tool(traced.path(), {"OMBRA_FAULT_TRACE=" + scratch.file("trace")}, corpus.args);
    std::vector<crash::Call> recovery;
    for (const auto& c : crash::read_trace(scratch.file("trace")))
      if (c.phase == "unpack") recovery.push_back(c);
    for (long second : crash::spread_points(recovery, 24, 24)) {
      Pair p;
      p.first = firsts[i];
      p.second = second;
      TempDir dir;
      crash::copy_dir(killed, dir);
      p.killed = crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(second)}, corpus.args).signal ==
                 SIGKILL;
      p.exit_code = crash::run_tool(dir.path(), {}, corpus.args).exit_code;
      p.survey = crash::survey(corpus, dir);
      results[i].push_back(std::move(p));
    }
  });
  size_t pairs = 0;
  for (const auto& list : results) {
    for (const Pair& p : list) {
      ++pairs;
      EXPECT_TRUE(p.killed) << p.first << " then " << p.second;
      EXPECT_EQ(p.exit_code, 0) << p.first << " then " << p.second;
      EXPECT_TRUE(p.survey.problems.empty()) << p.first << " then " << p.second << ":\n" << p.survey.summary();
      EXPECT_EQ(p.survey.duplicated_messages, 0u) << p.first << " then " << p.second;
    }
  }
  std::cout << "double kill while unpacking: " << pairs << " pairs of kill points, none lost or repeated\n";
}

}  // namespace

namespace {

// A run killed while it unpacked leaves its record; the next run takes back
// the recorded packets, but its sync of the inbound fails and the power
// fails as it ends, so the packets come back. The record must stay for the
// run after, or those packets would stand beside the bundle's new ones.
TEST(UnpackCrash, RecoveryWhoseSyncFailsKeepsTheRecord) {
  const Corpus corpus = crash::make_bundled_corpus(14);
  const auto calls = unpack_calls(corpus);
  long last_link = -1;
  for (const auto& c : calls)
    if (makes_packet(c)) last_link = c.number;
  ASSERT_GT(last_link, 0);
  TempDir dir;
  crash::write_corpus(corpus, dir);
  crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(last_link)}, corpus.args);
  const auto failed = crash::run_tool(
      dir.path(), {"OMBRA_FAULT_FAIL=fsync:1:EIO:.:always", "OMBRA_FAULT_POWER_LOSS=1", "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"},
      corpus.args);
  EXPECT_EQ(failed.exit_code, 3) << failed.err;
  EXPECT_NE(failed.err.find("Error writing ombra-unpack.jnl: Input/output error\r\n"), std::string::npos) << failed.err;
  const auto done = crash::run_tool(dir.path(), {}, corpus.args);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  const crash::Survey survey = crash::survey(corpus, dir);
  EXPECT_TRUE(survey.problems.empty()) << survey.summary();
  EXPECT_EQ(survey.duplicated_messages, 0u) << failed.err;
}

}  // namespace

namespace {

// Where the first sync of the file system fails (a kernel or a filter that
// refuses the call), each packet is synced on its own and the run goes on.
TEST(UnpackSync, AFileSystemSyncThatFailsItsTestLeavesEachPacketSynced) {
  const Corpus corpus = crash::make_bundled_corpus(23);
  testlib::RunResult r;
  crash::Survey after;
  const auto calls =
      crash::trace_run(corpus, &r, &after, {crash::kTrustedFileSystem, "OMBRA_FAULT_FAIL=syncfs:1:ENOSYS:."});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(after.problems.empty()) << after.summary();
  size_t whole = 0, each = 0;
  for (const auto& c : calls) {
    whole += c.op == "syncfs";
    each += c.op == "fsync" && c.name == crash::kUnnamed;
  }
  EXPECT_EQ(whole, 1u);
  EXPECT_GT(each, 0u);
}

}  // namespace
