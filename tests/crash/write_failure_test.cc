// Failed writes, syncs and closes of the merged packet and of quarantine
// packets: the run reports the failure, cuts the packet back to what reached
// the disk (an unnamed quarantine packet never gets a name), starts no
// further group, ends with exit code 3, and the next run loses nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include "corpus.h"
#include "packets.h"
#include "param_name.h"
#include "text.h"
#include "write_failures.h"

namespace {

using crash::Call;
using crash::calls_on;
using crash::FailureCase;
using crash::in_second_load;
using crash::keeps_a_source_whole;
using testlib::ends_with;
using testlib::TempDir;

const std::string kNoUnnamedFiles = "OMBRA_FAULT_NO_TMPFILE=1";

std::vector<std::string> with(std::vector<std::string> faults, const std::vector<std::string>& more) {
  faults.insert(faults.end(), more.begin(), more.end());
  return faults;
}

// The run after a failed one: what the failed run left unterminated aged
// past the ten-minute rule, a complete run, and the spool surveyed, which
// must have lost nothing.
struct AfterFailure {
  testlib::RunResult run;
  crash::Survey survey;
};
AfterFailure complete_after_failure(const crash::Corpus& corpus, const TempDir& dir) {
  crash::age_unterminated_packets(dir);
  AfterFailure after{crash::run_tool(dir.path()), {}};
  EXPECT_EQ(after.run.exit_code, 0) << after.run.err;
  after.survey = crash::survey(corpus, dir);
  EXPECT_TRUE(after.survey.problems.empty()) << after.survey.summary();
  return after;
}

// The fault settings that make the case's failure, its call picked from the
// trace `calls`; empty when the spool gives no such call.
std::string failure_spec(const FailureCase& c, const std::vector<Call>& calls) {
  const crash::PickedCall picked = crash::pick_call(c, calls);
  if (picked.nth == 0) return "";
  std::string spec = std::string(c.op) + ":" + std::to_string(picked.nth) + ":" + c.error + ":" + picked.suffix;
  if (*c.mode) spec += std::string(":") + c.mode;
  if (*c.also) spec += std::string(",") + c.also;
  return "OMBRA_FAULT_FAIL=" + spec;
}

class WriteFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new crash::Corpus(crash::make_corpus(1));
    for (bool named_at_once : {false, true}) {
      testlib::RunResult r;
      crash::Survey s;
      calls_[named_at_once] = crash::trace_run(*corpus_, &r, &s, settings(named_at_once));
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  static void TearDownTestSuite() { delete corpus_; }
  static std::vector<std::string> settings(bool named_at_once) {
    return named_at_once ? std::vector<std::string>{kNoUnnamedFiles} : std::vector<std::string>{};
  }
  static crash::Corpus* corpus_;
  static std::vector<Call> calls_[2];
};

crash::Corpus* WriteFailure::corpus_ = nullptr;
std::vector<Call> WriteFailure::calls_[2];

TEST_P(WriteFailure, ReportsStopsAndLosesNothing) {
  const FailureCase& c = GetParam();
  const std::vector<Call>& calls = calls_[c.named_at_once];
  const auto targets = calls_on(calls, c.op, c.suffix);
  const long index = c.pick(calls, targets);
  ASSERT_GE(index, 0) << "the spool gives no such call";
  const std::string failing = crash::shown_name(calls, targets[static_cast<size_t>(index)]);
  ASSERT_FALSE(failing.empty());

  const std::vector<std::string> faults = with(settings(c.named_at_once), {failure_spec(c, calls)});
  TempDir dir;
  crash::write_corpus(*corpus_, dir);
  auto r = crash::run_tool(dir.path(), faults);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::string line = "Error writing " + failing + ": " + c.reason + "\r\n";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Error writing", at + 1), std::string::npos) << "reported twice";
  const std::string after = r.err.substr(at);
  EXPECT_EQ(after.find("Processing "), std::string::npos) << "a group started after the failure";
  EXPECT_EQ(after.find("Reading "), std::string::npos) << "a source was read after the failure";
  EXPECT_NE(after.find("\r\nRenaming .NEW files to PKT files\r\n"), std::string::npos);
  EXPECT_NE(after.find(" messages: "), std::string::npos) << "no closing totals";
  EXPECT_EQ(r.err.find(": some of its messages are merged already\r\n") != std::string::npos,
            keeps_a_source_whole(c))
      << r.err;

  // Everything is still in the directory, in well-formed packets: the
  // cut-back packet, the sources that got their names back, and the groups
  // never started.
  crash::Survey now = crash::survey(*corpus_, dir, true);
  EXPECT_TRUE(now.problems.empty()) << now.summary();

  auto next = crash::run_tool(dir.path(), settings(c.named_at_once));
  EXPECT_EQ(next.exit_code, 0) << next.err;
  crash::Survey later = crash::survey(*corpus_, dir);
  EXPECT_TRUE(later.problems.empty()) << later.summary();
  // What the stopped group kept is what its record counts, and the sources
  // partly in it were replaced by the rest of their messages.
  if (keeps_a_source_whole(c))
    EXPECT_GT(later.duplicated_messages, 0u);
  else
    EXPECT_EQ(later.duplicated_messages, 0u) << r.err;
}

// The power fails as the failed run ends: what it did not bring to the disk
// is gone (all of it, or only its cuts and its directory changes), and the
// next run still loses and repeats nothing (where the failed run found room
// for what it had to write).
TEST_P(WriteFailure, PowerLossAfterTheFailedRunLosesNothing) {
  const FailureCase& c = GetParam();
  const std::string spec = failure_spec(c, calls_[c.named_at_once]);
  ASSERT_FALSE(spec.empty()) << "the spool gives no such call";
  for (const char* kept : {"1", "2"}) {
    TempDir dir;
    crash::write_corpus(*corpus_, dir);
    auto r = crash::run_tool(dir.path(), with(settings(c.named_at_once),
                                              {spec, std::string("OMBRA_FAULT_POWER_LOSS=") + kept,
                                               "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"}));
    EXPECT_EQ(r.exit_code, 3) << r.err;
    crash::age_unterminated_packets(dir);
    auto next = crash::run_tool(dir.path(), settings(c.named_at_once));
    EXPECT_EQ(next.exit_code, 0) << next.err;
    crash::Survey later = crash::survey(*corpus_, dir);
    EXPECT_TRUE(later.problems.empty()) << "power loss " << kept << ":\n" << later.summary();
    if (!keeps_a_source_whole(c)) {
      EXPECT_EQ(later.duplicated_messages, 0u) << "power loss " << kept << ":\n" << r.err;
    }
  }
}

// A group of many sources syncs BASE.new once as it starts, beside its
// record's first sync (with a few it does not). That sync failing, once or
// for good, stops the group as a failed sync of a load does; with a power
// loss as the failed run ends too, the next run still loses and repeats
// nothing.
TEST(FirstSyncOfALargeGroup, StopsItAndLosesNothing) {
  crash::Corpus corpus;
  for (int p = 0; p < 300; ++p) {
    const std::string id = "id " + std::to_string(p) + "\r";
    corpus.kept.push_back(testlib::echo_message("ALPHA", "Topic", "01 Jan 99  10:00:00", id));
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", 0x10000 + p);
    corpus.files.push_back({name, testlib::make_packet({}, {corpus.kept.back()}), 1700000000 + p});
  }
  testlib::RunResult traced;
  crash::Survey whole;
  const auto calls = crash::trace_run(corpus, &traced, &whole);
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  const auto syncs = calls_on(calls, "fsync", ".new");
  // One load: the sync at its start, and the one at its end.
  ASSERT_EQ(syncs.size(), 2u);
  const std::string line = "Error writing " + syncs[0].name + ": Input/output error\r\n";
  struct Case {
    const char* mode;
    const char* power_loss;
  } cases[] = {{"", ""}, {"once", ""}, {"once", "1"}, {"once", "2"}, {"", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode + ", power loss " + c.power_loss);
    TempDir dir;
    crash::write_corpus(corpus, dir);
    std::vector<std::string> faults{std::string("OMBRA_FAULT_FAIL=fsync:1:EIO:.new") + (*c.mode ? ":" : "") + c.mode};
    if (*c.power_loss)
      faults =
          with(faults, {std::string("OMBRA_FAULT_POWER_LOSS=") + c.power_loss, "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"});
    const auto r = crash::run_tool(dir.path(), faults);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    const AfterFailure after = complete_after_failure(corpus, dir);
    EXPECT_EQ(after.survey.duplicated_messages, 0u) << r.err;
  }
}

// The rename of a group's last source to BASE.kll fails, on the background
// thread: the group's end finds it out before anything is made durable for
// good, and cuts BASE.new back to before that source's messages, which the
// next run merges once. Where names move by a link and an unlink, the
// unlink of the old name failing is such a failure too: the new name goes
// again, so that the messages are never under both.
TEST(RenameFailure, OfAGroupsLastSourceIsFoundAtItsEnd) {
  const crash::Corpus corpus = crash::make_corpus(1);
  struct Case {
    const char* what;
    std::vector<std::string> faults;
  } cases[] = {
      // The second group's last source, consumed in its only load.
      {"the rename", {"OMBRA_FAULT_FAIL=rename:1:EIO:000100B5.kll"}},
      {"the unlink after the link", {"OMBRA_FAULT_NO_RENAMEAT2=1", "OMBRA_FAULT_FAIL=unlink:1:EIO:000100B5.PKT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    crash::write_corpus(corpus, dir);
    const auto r = crash::run_tool(dir.path(), c.faults);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("Cannot rename 000100B5.PKT to 000100B5.kll: Input/output error\r\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(dir.exists("000100B5.PKT"));
    EXPECT_FALSE(dir.exists("000100B5.kll"));
    crash::Survey now = crash::survey(corpus, dir, true);
    EXPECT_TRUE(now.problems.empty()) << now.summary();
    EXPECT_EQ(now.duplicated_messages, 0u);
    const auto next = crash::run_tool(dir.path());
    EXPECT_EQ(next.exit_code, 0) << next.err;
    crash::Survey later = crash::survey(corpus, dir);
    EXPECT_TRUE(later.problems.empty()) << later.summary();
    EXPECT_EQ(later.duplicated_messages, 0u);
  }
}

// On a file system without unnamed files, a group's quarantine packet is
// named from the start. Synced in the first load (which consumed its first
// source), it takes more than a buffer of messages in the
// second (so that they reach the file), and then BASE.new's write fails.
// The quarantine packet is cut back to what was synced and the sources get
// their names back: were that cut left unsynced, a power loss that keeps
// the bytes written but not the cut would bring those messages back, to
// come twice.
TEST(QuarantineCutBack, ReachesTheDiskBeforeTheSourcesAreGivenBack) {
  crash::Corpus corpus;
  std::vector<std::string> packets[3];
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 2000; ++i) {
      const std::string id = "id " + std::to_string(p) + " " + std::to_string(i) + "\r";
      const bool odd = p == 0 && i % 500 == 0;
      packets[p].push_back(
          testlib::echo_message("ALPHA", odd ? std::string(80, 'Q') : "Topic", "01 Jan 99  10:00:00", id));
      (odd ? corpus.quarantined : corpus.kept).push_back(packets[p].back());
    }
  for (int i = 0; i < 400; ++i) {
    const std::string id = "id 2 " + std::to_string(i) + "\r" + std::string(100, 'q') + "\r";
    packets[2].push_back(testlib::echo_message("ALPHA", std::string(80, 'Q'), "01 Jan 99  11:00:00", id));
    corpus.quarantined.push_back(packets[2].back());
  }
  for (int p = 0; p < 3; ++p)
    corpus.files.push_back({"0000AAA" + std::to_string(p) + ".PKT", testlib::make_packet({}, packets[p]),
                            1700000000 + 10 * p});
  testlib::RunResult traced;
  crash::Survey whole;
  const auto calls = crash::trace_run(corpus, &traced, &whole, {kNoUnnamedFiles});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  ASSERT_TRUE(whole.problems.empty()) << whole.summary();
  const long index = in_second_load(calls, calls_on(calls, "write", ".new"));
  ASSERT_GE(index, 0);
  const std::string fail = "OMBRA_FAULT_FAIL=write:" + std::to_string(index + 1) + ":ENOSPC:.new";
  size_t repeated = 0;  // by the failure alone: the source read in both loads
  for (const char* kept : {"", "2"}) {
    TempDir dir;
    crash::write_corpus(corpus, dir);
    std::vector<std::string> faults{kNoUnnamedFiles, fail};
    if (*kept) faults = with(faults, {std::string("OMBRA_FAULT_POWER_LOSS=") + kept, "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"});
    const auto r = crash::run_tool(dir.path(), faults);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("Error writing 0000AAA0.new: No space left on device\r\n"), std::string::npos) << r.err;
    const auto next = crash::run_tool(dir.path(), {kNoUnnamedFiles});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    const crash::Survey later = crash::survey(corpus, dir);
    EXPECT_TRUE(later.problems.empty()) << "power loss " << kept << ":\n" << later.summary();
    if (!*kept) repeated = later.duplicated_messages;
    EXPECT_LE(later.duplicated_messages, repeated) << "power loss " << kept;
  }
}

// A group that a full disk stopped in its second load is brought to what
// its record says: BASE.new cut back, the source partly in replaced by the
// rest of its messages, the others given their names back. The run is
// killed at each call of that work and of the closing renames, plainly and
// with each kind of power loss: the next run still loses and repeats
// nothing.
TEST(StoppedGroup, KilledWhileItIsBroughtToItsRecordRepeatsNothing) {
  const crash::Corpus corpus = crash::make_corpus(1);
  const FailureCase* second_load = nullptr;
  for (const FailureCase& c : crash::kFailureCases)
    if (std::string(c.what) == "disk full in the second load of a group") second_load = &c;
  ASSERT_NE(second_load, nullptr);
  testlib::RunResult r;
  crash::Survey s;
  const std::string spec = failure_spec(*second_load, crash::trace_run(corpus, &r, &s));
  ASSERT_FALSE(spec.empty());
  const std::vector<Call> failed = crash::trace_run(corpus, &r, &s, {spec});
  ASSERT_EQ(r.exit_code, 3) << r.err;
  // The failing write is the first of BASE.new's that its second load makes.
  const long failing = calls_on(failed, "write", ".new")[static_cast<size_t>(in_second_load(failed, calls_on(failed, "write", ".new")))].number;
  struct Kill {
    long at = 0;
    const char* power_loss = "";
    bool killed = false;
    crash::Survey survey;
    std::string err;
  };
  std::vector<Kill> kills;
  for (const Call& c : failed)
    if (c.number > failing)
      for (const char* mode : {"", "1", "2", "3"}) {
        Kill k;
        k.at = c.number;
        k.power_loss = mode;
        kills.push_back(std::move(k));
      }
  ASSERT_FALSE(kills.empty());
  crash::parallel_for(kills.size(), [&](size_t i) {
    Kill& k = kills[i];
    TempDir dir;
    crash::write_corpus(corpus, dir);
    std::vector<std::string> faults{spec, "OMBRA_FAULT_KILL_AT=" + std::to_string(k.at)};
    if (*k.power_loss) faults.push_back(std::string("OMBRA_FAULT_POWER_LOSS=") + k.power_loss);
    k.killed = crash::run_tool(dir.path(), faults).signal == SIGKILL;
    crash::age_unterminated_packets(dir);
    k.err = crash::run_tool(dir.path()).err;
    k.survey = crash::survey(corpus, dir);
  });
  size_t killed = 0;
  for (const Kill& k : kills) {
    killed += k.killed;
    const std::string where = "kill at " + std::to_string(k.at) + (*k.power_loss ? ", power loss " : "") + k.power_loss;
    EXPECT_TRUE(k.survey.problems.empty()) << where << ":\n" << k.survey.summary();
    EXPECT_EQ(k.survey.duplicated_messages, 0u) << where << ":\n" << k.err;
  }
  EXPECT_GE(killed * 10, kills.size() * 9) << "most kill points were reached";
  std::cout << "stopped group: " << kills.size() << " kill points after the failed write, " << killed << " killed\n";
}

// A group of four loads, its record's entry after the second load failing:
// the group stops with the record counting the first load, in which the
// second source is partly in. The record cannot name that source's
// replacement, so it goes first, and the source is replaced all the same:
// the next run repeats nothing, after a power loss too.
TEST(StoppedGroup, WhoseRecordFailedReplacesTheSourcePartlyIn) {
  crash::Corpus corpus;
  for (int p = 0; p < 4; ++p) {
    std::vector<std::string> messages;
    for (int i = 0; i < 3000; ++i) {
      messages.push_back(testlib::echo_message("ALPHA", "Topic", "01 Jan 99  10:00:00",
                                               "id " + std::to_string(p) + " " + std::to_string(i) + "\r"));
      corpus.kept.push_back(messages.back());
    }
    corpus.files.push_back(
        {"0000AAA" + std::to_string(p) + ".PKT", testlib::make_packet({}, messages), 1700000000 + 10 * p});
  }
  testlib::RunResult traced;
  crash::Survey whole;
  const std::vector<Call> calls = crash::trace_run(corpus, &traced, &whole);
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  const std::vector<Call> writes = calls_on(calls, "write", ".jnl");
  ASSERT_GE(writes.size(), 3u);
  // The record's last writes are its entries after the second and the
  // third load and its closing entry.
  const std::string record = writes.front().name;
  const std::vector<Call> own = calls_on(calls, "write", record);
  const std::string fail = "OMBRA_FAULT_FAIL=write:" + std::to_string(own.size() - 2) + ":ENOSPC:" + record + ":once";
  for (const char* kept : {"", "1", "2"}) {
    SCOPED_TRACE(std::string("power loss ") + kept);
    TempDir dir;
    crash::write_corpus(corpus, dir);
    std::vector<std::string> faults{fail};
    if (*kept) faults = with(faults, {std::string("OMBRA_FAULT_POWER_LOSS=") + kept, "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"});
    const auto r = crash::run_tool(dir.path(), faults);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("Error writing " + record + ": No space left on device\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("merged already"), std::string::npos) << r.err;
    const AfterFailure next = complete_after_failure(corpus, dir);
    EXPECT_EQ(next.survey.duplicated_messages, 0u) << r.err << next.run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailure, ::testing::ValuesIn(crash::kFailureCases),
                         [](const auto& info) { return testlib::readable_name(info.param.what); });

}  // namespace

namespace {

// True when some file below `path` has a name holding ".jnl" (any case): a
// progress record, wherever the run keeps it.
bool holds_record(const std::string& path) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    std::string name = e.path().filename().string();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.find(".jnl") != std::string::npos) return true;
  }
  return false;
}

// A recovery that cannot cut the merged packet back stops the run as any
// failed write does: no group starts, exit code 3, nothing lost.
TEST(WriteFailureInRecovery, EndsTheRunWithThreeAndLosesNothing) {
  const crash::Corpus corpus = crash::make_corpus(1);
  testlib::RunResult traced;
  crash::Survey after;
  const std::vector<Call> calls = crash::trace_run(corpus, &traced, &after);
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  long first_deletion = -1;
  for (const Call& c : calls)
    if (c.phase == "deletion") {
      first_deletion = c.number;
      break;
    }
  ASSERT_GT(first_deletion, 0) << "the spool gives no deletion";

  TempDir dir;
  crash::write_corpus(corpus, dir);
  crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(first_deletion)});
  ASSERT_TRUE(holds_record(dir.path())) << "the kill left no progress record";

  auto r = crash::run_tool(dir.path(), {"OMBRA_FAULT_FAIL=ftruncate:1:EIO:.new:always"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const size_t at = r.err.find("Error writing ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(".new: Input/output error\r\n", at), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Processing ", at), std::string::npos) << "a group started after the failure";
  // The merged packet that could not be cut back keeps its name, for the
  // next run to bring back whatever state it is in.
  bool kept = false;
  for (const std::string& name : dir.list()) kept = kept || ends_with(name, ".new");
  EXPECT_TRUE(kept);

  auto next = crash::run_tool(dir.path());
  EXPECT_EQ(next.exit_code, 0) << next.err;
  crash::Survey later = crash::survey(corpus, dir);
  EXPECT_TRUE(later.problems.empty()) << later.summary();
}

}  // namespace

namespace {

// A sync of the inbound directory fails, and the power fails as the run
// ends, taking the directory changes not synced but keeping the deletions
// (as a file system that writes them back in any order may): no source may
// have been deleted on the strength of that sync. The run says so and ends
// with 3, and the next run loses nothing.
TEST(DirectorySyncFailure, DeletesNoSourceAndIsReported) {
  // One group with nothing to quarantine: its entries are synced in the
  // background alone, from the group's start.
  crash::Corpus plain;
  for (int p = 0; p < 2; ++p) {
    std::vector<std::string> messages;
    for (int i = 0; i < 30; ++i) {
      const std::string id = "id " + std::to_string(p) + " " + std::to_string(i) + "\r";
      messages.push_back(testlib::echo_message("ALPHA", "Topic", "01 Jan 99  10:00:00", id));
      plain.kept.push_back(messages.back());
    }
    plain.files.push_back({"0000AAA" + std::to_string(p) + ".PKT", testlib::make_packet({}, messages),
                           1700000000 + 10 * p});
  }
  const crash::Corpus spool = crash::make_corpus(1);
  struct Case {
    const char* what;
    const crash::Corpus& corpus;
    const char* fail;
    const char* said;  // the end of the error line
  } cases[] = {
      // The first sync of the inbound is the state directory's entry, made
      // in the background ahead of the group's: the record counts nothing.
      {"the sync of the state directory's entry", plain, "OMBRA_FAULT_FAIL=fsync:1:EIO:.:once",
       ".jnl: Input/output error\r\n"},
      {"the background sync of a group's entries", plain, "OMBRA_FAULT_FAIL=fsync:2:EIO:.:always",
       ".new: Input/output error\r\n"},
      // The spool's first group names a quarantine packet, whose entry is
      // synced before the flush's deletions.
      {"the sync after a quarantine packet was named", spool, "OMBRA_FAULT_FAIL=fsync:3:EIO:.:once",
       ".new: Input/output error\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    crash::write_corpus(c.corpus, dir);
    const auto r =
        crash::run_tool(dir.path(), {c.fail, "OMBRA_FAULT_POWER_LOSS=3", "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    complete_after_failure(c.corpus, dir);
  }
}

}  // namespace

namespace {

// A consumed source a crash left under its .kll name cannot take its packet
// name back: the run says so and ends with 3, starting no group; the file
// keeps its messages for the next run.
TEST(LeftoverRenameFailure, IsReported) {
  TempDir dir;
  const std::string packet =
      testlib::make_packet({}, {testlib::echo_message("ALPHA", "Topic", "01 Jan 99  10:00:00", "id 1\r")});
  dir.write("0000000A.kll", packet);
  const auto r = crash::run_tool(dir.path(), {"OMBRA_FAULT_FAIL=rename:1:EIO:.kll:always"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("Cannot rename 0000000A.kll to 0000000A.PKT: Input/output error\r\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(dir.read("0000000A.kll"), packet);
  const auto next = crash::run_tool(dir.path());
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_FALSE(dir.exists("0000000A.kll"));
}

}  // namespace

namespace {

// The calls of an undisturbed run of `corpus`; none when it did not end
// with 0.
std::vector<Call> calls_of_a_whole_run(const crash::Corpus& corpus) {
  testlib::RunResult traced;
  crash::Survey whole;
  std::vector<Call> calls = crash::trace_run(corpus, &traced, &whole, {});
  EXPECT_EQ(traced.exit_code, 0) << traced.err;
  return traced.exit_code == 0 ? calls : std::vector<Call>{};
}

// A run killed right before its first deletion leaves a record counting the
// first load. The next run finishes that record (deleting the sources it
// counts), but its sync of the inbound fails, and the power fails as it
// ends: the deletions come undone, so the record must stay for the run
// after, or the sources would come back beside the merged packet, their
// messages twice.
TEST(DirectorySyncFailure, InRecoveryKeepsTheRecord) {
  const crash::Corpus corpus = crash::make_corpus(1);
  const std::vector<Call> calls = calls_of_a_whole_run(corpus);
  ASSERT_FALSE(calls.empty());
  long first_deletion = -1;
  for (const Call& c : calls)
    if (c.phase == "deletion") {
      first_deletion = c.number;
      break;
    }
  ASSERT_GT(first_deletion, 0);
  TempDir dir;
  crash::write_corpus(corpus, dir);
  crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(first_deletion)});
  const auto r = crash::run_tool(dir.path(), {"OMBRA_FAULT_FAIL=fsync:1:EIO:.:always", "OMBRA_FAULT_POWER_LOSS=1",
                                              "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("Error writing 000100A0.new: Input/output error\r\n"), std::string::npos) << r.err;
  const AfterFailure next = complete_after_failure(corpus, dir);
  EXPECT_EQ(next.survey.duplicated_messages, 0u) << r.err << next.run.err;
}

// The last sync of the inbound, after the closing renames, fails: the run
// says so and ends with 3 rather than 0, and the next run loses nothing.
TEST(DirectorySyncFailure, AfterTheClosingRenamesIsReported) {
  const crash::Corpus corpus = crash::make_corpus(1);
  const std::vector<Call> calls = calls_of_a_whole_run(corpus);
  const size_t syncs = calls_on(calls, "fsync", ".").size();
  ASSERT_GT(syncs, 0u);
  TempDir dir;
  crash::write_corpus(corpus, dir);
  const auto r = crash::run_tool(dir.path(), {"OMBRA_FAULT_FAIL=fsync:" + std::to_string(syncs) + ":EIO:.:always"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("Error writing " + dir.path() + ": Input/output error\r\n"), std::string::npos) << r.err;
  const auto next = crash::run_tool(dir.path());
  EXPECT_EQ(next.exit_code, 0) << next.err;
  crash::Survey later = crash::survey(corpus, dir);
  EXPECT_TRUE(later.problems.empty()) << later.summary();
}

}  // namespace

namespace {

// make_corpus's spool without quarantined messages, and a packet more of
// the second group (node 7) holding one: the first group still ends in the
// background, while the group read meanwhile fills a quarantine packet.
crash::Corpus with_quarantine_in_the_next_group(crash::Corpus corpus) {
  testlib::HeaderSpec h;
  h.orig_node = 7;
  const std::string held = testlib::echo_message("ALPHA", std::string(80, 'Q'), "01 Jan 99  10:00:00", "held\r");
  const std::string kept = testlib::echo_message("BETA", "Topic", "01 Jan 99  10:00:00", "kept\r");
  corpus.quarantined.push_back(held);
  corpus.kept.push_back(kept);
  corpus.files.push_back({"0001FFFF.PKT", testlib::make_packet(h, {kept, held}), 1800000000});
  return corpus;
}

// A sync's failure `fail` made for good, once, and for good with a power
// loss as the run ends.
std::vector<std::vector<std::string>> for_good_once_and_powered_off(const std::string& fail) {
  return {{fail}, {fail + ":once"}, {fail, "OMBRA_FAULT_POWER_LOSS=2", "OMBRA_FAULT_POWER_LOSS_AT_EXIT=1"}};
}

// The failed run `r` ended with exit code 3 and said `line` once: where it
// said it, npos when it did not.
size_t expect_reported_once(const testlib::RunResult& r, const std::string& line) {
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const size_t at = r.err.find(line);
  EXPECT_NE(at, std::string::npos) << r.err;
  if (at != std::string::npos) {
    EXPECT_EQ(r.err.find("Error writing", at + 1), std::string::npos) << "reported twice";
  }
  return at;
}

// Without a power loss the failed run `r` left the spool sound; the run
// after it completes the spool with no message twice.
void expect_completed_after(const crash::Corpus& corpus, const TempDir& dir, const testlib::RunResult& r,
                            bool powered_off) {
  if (!powered_off) {
    crash::Survey now = crash::survey(corpus, dir, true);
    EXPECT_TRUE(now.problems.empty()) << now.summary();
  }
  const AfterFailure next = complete_after_failure(corpus, dir);
  EXPECT_EQ(next.survey.duplicated_messages, 0u) << r.err << next.run.err;
}

// Where a group has no quarantine packet, its last sync is made in the
// background while the next group is read. When it fails, the group stops
// as after any failed sync, and the group read meanwhile stops too, without
// a word of its own, as one that never started: its sources keep their
// messages and their names, its quarantine packet goes, and no further
// group starts. Nothing is lost, and nothing comes twice, also after a
// power loss as the run ends.
TEST(BackgroundEndFailure, StopsTheNextGroupToo) {
  const crash::Corpus plain = crash::make_corpus(1, 24, false);
  const struct {
    const char* what;
    crash::Corpus corpus;
  } spools[] = {{"no quarantine", plain},
                {"a quarantine packet in the next group", with_quarantine_in_the_next_group(plain)}};
  for (const auto& spool : spools) {
    SCOPED_TRACE(spool.what);
    const crash::Corpus& corpus = spool.corpus;
    const std::vector<Call> calls = calls_of_a_whole_run(corpus);
    const std::vector<Call> syncs = calls_on(calls, "fsync", ".new");
    const long closing = crash::closing_sync(calls, syncs);
    ASSERT_GE(closing, 0);
    const std::string first = syncs[static_cast<size_t>(closing)].name;
    const std::string fail = "OMBRA_FAULT_FAIL=fsync:" + std::to_string(closing + 1) + ":EIO:.new";
    for (const std::vector<std::string>& faults : for_good_once_and_powered_off(fail)) {
      SCOPED_TRACE(faults.back());
      TempDir dir;
      crash::write_corpus(corpus, dir);
      const auto r = crash::run_tool(dir.path(), faults);
      const size_t at = expect_reported_once(r, "Error writing " + first + ": Input/output error\r\n");
      if (at == std::string::npos) continue;
      // The next group was read while the failing sync was made, and no
      // group came after it.
      const size_t next_group = r.err.find("Processing ", r.err.find("Processing ") + 1);
      EXPECT_LT(next_group, at) << r.err;
      EXPECT_EQ(r.err.find("Processing ", at), std::string::npos) << r.err;
      const std::string withdrawn = r.err.substr(next_group + 11, 8) + ".new";
      EXPECT_FALSE(dir.exists(withdrawn)) << r.err;
      expect_completed_after(corpus, dir, r, faults.size() > 1);
    }
  }
}

// The last group's end fails in the background, with no group after it
// to find that out: the pass's end does, and the run reports it and ends
// with exit code 3, the group cut back and its last sources named again.
TEST(BackgroundEndFailure, OfTheLastGroupIsReported) {
  const crash::Corpus corpus = crash::make_corpus(1, 24, false);
  const std::vector<Call> calls = calls_of_a_whole_run(corpus);
  const std::vector<Call> syncs = calls_on(calls, "fsync", ".new");
  ASSERT_FALSE(syncs.empty());
  const std::string last = syncs.back().name;
  const std::string fail = "OMBRA_FAULT_FAIL=fsync:" + std::to_string(syncs.size()) + ":EIO:.new";
  for (const std::vector<std::string>& faults : for_good_once_and_powered_off(fail)) {
    SCOPED_TRACE(faults.back());
    TempDir dir;
    crash::write_corpus(corpus, dir);
    const auto r = crash::run_tool(dir.path(), faults);
    expect_reported_once(r, "Error writing " + last + ": Input/output error\r\n");
    expect_completed_after(corpus, dir, r, faults.size() > 1);
  }
}

}  // namespace
