// The write-failure, refused-rename and crash tables run inside the test's
// process on a faulting file system: the run reports the failure, loses
// nothing, and the next run (on the real file system) finishes the work.
// The suites of the real binary with the fault library check the same
// against the binary itself.
#include <gtest/gtest.h>

#include <sstream>

#include "corpus.h"
#include "in_process.h"
#include "packets.h"
#include "param_name.h"
#include "text.h"
#include "write_failures.h"

namespace {

using crash::Call;
using crash::Corpus;
using crash::InProcessResult;
using ombra::testkit::FaultFileSystem;
using testlib::TempDir;
using Refusals = std::function<void(FaultFileSystem&)>;

FaultFileSystem::Mode mode_named(const std::string& mode) {
  if (mode == "always") return FaultFileSystem::Mode::kAlways;
  if (mode == "once") return FaultFileSystem::Mode::kOnce;
  return FaultFileSystem::Mode::kFromNth;
}

void no_unnamed_files(FaultFileSystem& fs) { fs.refuse_unnamed_files(); }

// A failure as the fault library's settings spell it: op:N:ERROR:SUFFIX[:MODE].
FaultFileSystem::Failure failure_named(const std::string& setting) {
  std::vector<std::string> parts;
  std::istringstream in(setting);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  parts.resize(5);
  return {parts[0], std::stol(parts[1]), crash::errno_named(parts[2]), parts[3], mode_named(parts[4])};
}

// The next run, on the real file system, ends with 0 and leaves every
// message where it belongs (and once, when `once`).
void next_run_finishes(const Corpus& corpus, const TempDir& dir, bool once = true) {
  const InProcessResult next = crash::run_in_process(dir.path(), corpus.args);
  EXPECT_EQ(next.exit_code, 0) << next.console;
  const crash::Survey later = crash::survey(corpus, dir);
  EXPECT_TRUE(later.problems.empty()) << later.summary();
  if (once) {
    EXPECT_EQ(later.duplicated_messages, 0u);
  }
}

class InProcessWriteFailure : public ::testing::TestWithParam<crash::FailureCase> {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new Corpus(crash::make_corpus(1));
    for (bool named_at_once : {false, true}) {
      InProcessResult r;
      crash::Survey s;
      calls_[named_at_once] = crash::trace_in_process(*corpus_, &r, &s, refusals(named_at_once));
      ASSERT_EQ(r.exit_code, 0) << r.console;
      ASSERT_TRUE(s.problems.empty()) << s.summary();
    }
  }
  static void TearDownTestSuite() { delete corpus_; }
  static Refusals refusals(bool named_at_once) { return named_at_once ? Refusals(no_unnamed_files) : Refusals(); }

  // The failures the case injects, the first at the call of the
  // undisturbed run it picks; the name the console gives that call's file
  // goes to `shown`. None when the spool gives no such call.
  static std::vector<FaultFileSystem::Failure> failures_of(const crash::FailureCase& c, std::string* shown) {
    const std::vector<Call>& calls = calls_[c.named_at_once];
    const crash::PickedCall picked = crash::pick_call(c, calls);
    if (picked.nth == 0) return {};
    const auto targets = crash::calls_on(calls, c.op, c.suffix);
    *shown = crash::shown_name(calls, targets[static_cast<size_t>(c.pick(calls, targets))]);
    std::vector<FaultFileSystem::Failure> failures{
        {c.op, picked.nth, crash::errno_named(c.error), picked.suffix, mode_named(c.mode)}};
    if (*c.also) failures.push_back(failure_named(c.also));
    return failures;
  }

  static Corpus* corpus_;
  static std::vector<Call> calls_[2];
};

Corpus* InProcessWriteFailure::corpus_ = nullptr;
std::vector<Call> InProcessWriteFailure::calls_[2];

TEST_P(InProcessWriteFailure, ReportsStopsAndLosesNothing) {
  const crash::FailureCase& c = GetParam();
  std::string failing;
  const std::vector<FaultFileSystem::Failure> failures = failures_of(c, &failing);
  ASSERT_FALSE(failures.empty()) << "the spool gives no such call";
  ASSERT_FALSE(failing.empty());

  TempDir dir;
  crash::write_corpus(*corpus_, dir);
  InProcessResult r;
  {
    FaultFileSystem fs(dir.path());
    if (c.named_at_once) fs.refuse_unnamed_files();
    for (const FaultFileSystem::Failure& f : failures) fs.fail(f);
    r = crash::run_in_process(dir.path(), fs, corpus_->args);
  }
  EXPECT_EQ(r.exit_code, 3) << r.console;
  const std::string line = "Error writing " + failing + ": " + c.reason + "\r\n";
  const size_t at = r.console.find(line);
  ASSERT_NE(at, std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("Error writing", at + 1), std::string::npos) << "reported twice";
  const std::string after = r.console.substr(at);
  EXPECT_EQ(after.find("Processing "), std::string::npos) << "a group started after the failure";
  EXPECT_EQ(after.find("Reading "), std::string::npos) << "a source was read after the failure";
  EXPECT_NE(after.find("\r\nRenaming .NEW files to PKT files\r\n"), std::string::npos);
  EXPECT_NE(after.find(" messages: "), std::string::npos) << "no closing totals";
  EXPECT_EQ(r.console.find(": some of its messages are merged already\r\n") != std::string::npos,
            crash::keeps_a_source_whole(c))
      << r.console;

  const crash::Survey now = crash::survey(*corpus_, dir, true);
  EXPECT_TRUE(now.problems.empty()) << now.summary();
  next_run_finishes(*corpus_, dir, !crash::keeps_a_source_whole(c));
}

// The power fails as the failed run ends: what it did not bring to the disk
// is gone (all of it, or only its cuts and its directory changes), and the
// next run still loses and repeats nothing.
TEST_P(InProcessWriteFailure, PowerLossAfterTheFailedRunLosesNothing) {
  const crash::FailureCase& c = GetParam();
  std::string failing;
  const std::vector<FaultFileSystem::Failure> failures = failures_of(c, &failing);
  ASSERT_FALSE(failures.empty()) << "the spool gives no such call";
  for (FaultFileSystem::PowerLoss kept :
       {FaultFileSystem::PowerLoss::kNothing, FaultFileSystem::PowerLoss::kWrittenData}) {
    SCOPED_TRACE(kept == FaultFileSystem::PowerLoss::kNothing ? "nothing unsynced kept" : "written data kept");
    TempDir dir;
    crash::write_corpus(*corpus_, dir);
    {
      FaultFileSystem fs(dir.path());
      if (c.named_at_once) fs.refuse_unnamed_files();
      for (const FaultFileSystem::Failure& f : failures) fs.fail(f);
      const InProcessResult r = crash::run_in_process(dir.path(), fs, corpus_->args);
      EXPECT_EQ(r.exit_code, 3) << r.console;
      fs.lose_power(kept);
    }
    crash::age_unterminated_packets(dir);
    next_run_finishes(*corpus_, dir, !crash::keeps_a_source_whole(c));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InProcessWriteFailure, ::testing::ValuesIn(crash::kFailureCases),
                         [](const auto& info) { return testlib::readable_name(info.param.what); });

// A failed rename, in the background or of a leftover, and a failed sync of
// the inbound: each is said, ends the run with 3, and loses nothing.
struct StopCase {
  const char* what;
  std::function<void(FaultFileSystem&)> setup;
  const char* said;  // a line of the console
  std::optional<FaultFileSystem::PowerLoss> power_loss_after = std::nullopt;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

class InProcessStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(InProcessStop, IsSaidAndLosesNothing) {
  const StopCase& c = GetParam();
  const Corpus corpus = crash::make_corpus(1);
  TempDir dir;
  crash::write_corpus(corpus, dir);
  {
    FaultFileSystem fs(dir.path());
    c.setup(fs);
    const InProcessResult r = crash::run_in_process(dir.path(), fs, corpus.args);
    EXPECT_EQ(r.exit_code, 3) << r.console;
    EXPECT_NE(r.console.find(c.said), std::string::npos) << r.console;
    if (c.power_loss_after) fs.lose_power(*c.power_loss_after);
  }
  // Where the power failed, what the disk kept is the next run's to mend.
  if (!c.power_loss_after) {
    const crash::Survey now = crash::survey(corpus, dir, true);
    EXPECT_TRUE(now.problems.empty()) << now.summary();
    EXPECT_EQ(now.duplicated_messages, 0u);
  }
  crash::age_unterminated_packets(dir);
  const InProcessResult next = crash::run_in_process(dir.path(), corpus.args);
  EXPECT_EQ(next.exit_code, 0) << next.console;
  const crash::Survey later = crash::survey(corpus, dir);
  EXPECT_TRUE(later.problems.empty()) << later.summary();
  if (!c.power_loss_after) {
    EXPECT_EQ(later.duplicated_messages, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InProcessStop,
                         ::testing::Values(
                             // The second group's last source, consumed in its only load, cannot
                             // take its .kll name: found at the group's end.
                             StopCase{"rename of a groups last source",
                                      [](FaultFileSystem& fs) {
                                        fs.fail({"rename", 1, EIO, "000100B5.kll"});
                                      },
                                      "Cannot rename 000100B5.PKT to 000100B5.kll: Input/output error\r\n"},
                             StopCase{"unlink after the link that stands in for the rename",
                                      [](FaultFileSystem& fs) {
                                        fs.refuse_renameat2();
                                        fs.fail({"unlink", 1, EIO, "000100B5.PKT"});
                                      },
                                      "Cannot rename 000100B5.PKT to 000100B5.kll: Input/output error\r\n"},
                             // A failed sync of the inbound, then the power fails keeping the
                             // unsynced deletions: no source went on the strength of that sync.
                             StopCase{"background sync of the inbound, deletions kept by the power loss",
                                      [](FaultFileSystem& fs) {
                                        fs.fail({"fsync", 3, EIO, ".", FaultFileSystem::Mode::kOnce});
                                      },
                                      ".new: Input/output error\r\n", FaultFileSystem::PowerLoss::kUnorderedDirectory}),
                         [](const auto& info) { return testlib::readable_name(info.param.what); });

// A consumed source a crash left under its .kll name cannot take its packet
// name back: said, exit 3, no group started, the file keeps its messages.
TEST(InProcessLeftoverRenameFailure, IsReported) {
  TempDir dir;
  const std::string packet =
      testlib::make_packet({}, {testlib::echo_message("ALPHA", "Topic", "01 Jan 99  10:00:00", "id 1\r")});
  dir.write("0000000A.kll", packet);
  {
    FaultFileSystem fs(dir.path());
    fs.fail({"rename", 1, EIO, ".kll", FaultFileSystem::Mode::kAlways});
    const InProcessResult r = crash::run_in_process(dir.path(), fs);
    EXPECT_EQ(r.exit_code, 3) << r.console;
    EXPECT_NE(r.console.find("Cannot rename 0000000A.kll to 0000000A.PKT: Input/output error\r\n"), std::string::npos)
        << r.console;
  }
  EXPECT_EQ(dir.read("0000000A.kll"), packet);
  const InProcessResult next = crash::run_in_process(dir.path());
  EXPECT_EQ(next.exit_code, 0) << next.console;
  EXPECT_FALSE(dir.exists("0000000A.kll"));
}

// A run killed right before its first deletion leaves a record counting the
// first load; the next run's recovery of it meets a failure: a cut of the
// merged packet that fails, or a sync of the inbound that fails before the
// power does, taking the recovery's deletions with it. Either is said and
// ends the run with 3, no group starts, and the run after loses nothing;
// where the power failed, it repeats nothing either: the record stays until
// its deletions are on the disk. (A merged packet that could not be cut
// keeps its name and the messages past the cut, to come again.)
TEST(InProcessRecoveryFailure, IsSaidAndTheRecordStays) {
  const Corpus corpus = crash::make_corpus(1);
  InProcessResult whole;
  crash::Survey after;
  const std::vector<Call> calls = crash::trace_in_process(corpus, &whole, &after);
  long first_deletion = 0;
  for (const Call& c : calls)
    if (c.phase == "deletion" && first_deletion == 0) first_deletion = c.number;
  ASSERT_GT(first_deletion, 0) << "the spool gives no deletion";
  struct Case {
    const char* what;
    FaultFileSystem::Failure failure;
    std::optional<FaultFileSystem::PowerLoss> power_loss;
    bool once;
  } cases[] = {
      {"the merged packet cannot be cut back",
       {"ftruncate", 1, EIO, ".new", FaultFileSystem::Mode::kAlways},
       std::nullopt,
       false},
      {"the sync of the inbound fails, then the power",
       {"fsync", 1, EIO, ".", FaultFileSystem::Mode::kAlways},
       FaultFileSystem::PowerLoss::kNothing,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    crash::write_corpus(corpus, dir);
    {
      FaultFileSystem fs(dir.path());
      fs.kill_at(first_deletion);
      crash::run_in_process(dir.path(), fs, corpus.args);
      ASSERT_TRUE(fs.dead());
    }
    {
      FaultFileSystem fs(dir.path());
      fs.fail(c.failure);
      const InProcessResult r = crash::run_in_process(dir.path(), fs, corpus.args);
      EXPECT_EQ(r.exit_code, 3) << r.console;
      const size_t at = r.console.find("Error writing 000100A0.new: Input/output error\r\n");
      ASSERT_NE(at, std::string::npos) << r.console;
      EXPECT_EQ(r.console.find("Processing ", at), std::string::npos) << "a group started after the failure";
      if (c.power_loss) fs.lose_power(*c.power_loss);
    }
    crash::age_unterminated_packets(dir);
    next_run_finishes(corpus, dir, c.once);
  }
}

// Where the file system refuses safe renames and links, names move by plain
// renames and copies, run after run, and nothing is repeated; where even a
// plain rename is refused, the run stops at its first consumed source and
// the next runs stop the same way without a copy of anything.
TEST(InProcessRefusedRenames, PlainRenamesAndCopiesStandInOrTheRunStops) {
  struct Case {
    const char* what;
    int rename_errno;
    int exit_code;
  } cases[] = {{"plain renames work", 0, 0}, {"no rename at all", EPERM, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Corpus corpus = crash::make_corpus(11);
    TempDir dir;
    crash::write_corpus(corpus, dir);
    for (int i = 0; i < 3; ++i) {
      FaultFileSystem fs(dir.path());
      fs.refuse_renameat2();
      fs.refuse_links(EPERM);
      fs.refuse_unnamed_files();
      if (c.rename_errno) fs.refuse_plain_renames(c.rename_errno);
      const InProcessResult r = crash::run_in_process(dir.path(), fs, corpus.args);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.console;
      if (c.exit_code) {
        EXPECT_NE(r.console.find(".kll: Operation not permitted\r\n"), std::string::npos) << r.console;
      }
      const crash::Survey s = crash::survey(corpus, dir, c.exit_code != 0);
      EXPECT_TRUE(s.problems.empty()) << "run " << i + 1 << ":\n" << s.summary();
      EXPECT_EQ(s.extra_copies, 0u) << "run " << i + 1;
    }
    next_run_finishes(corpus, dir);
  }
}

// Kill points spread over every phase of a run, with what the machine does
// beside the kill: the run after it (on a file system that refuses the
// same) loses and repeats nothing.
struct CrashCase {
  const char* what;
  uint32_t seed;
  size_t points;
  Refusals refusals;  // of the file system, in every run
  std::optional<FaultFileSystem::PowerLoss> power_loss = std::nullopt;
  bool cut_quarantine_allowed = false;  // no unnamed files: a kill may cut a quarantine packet short
  bool cut_copies_allowed = false;      // names move by copies, which a kill may cut short
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.what; }

class InProcessCrash : public ::testing::TestWithParam<CrashCase> {};

// Packets of no more than 60 bytes: what a copy cut short right after it
// was created leaves. Taken away.
void take_cut_copies(const TempDir& dir) {
  for (const std::string& name : dir.list())
    if (testlib::ends_with(name, ".PKT") && dir.read(name).size() <= 60) std::remove(dir.file(name).c_str());
}

TEST_P(InProcessCrash, KilledRunThenCompleteRunLosesNothing) {
  const CrashCase& c = GetParam();
  const Corpus corpus = crash::make_corpus(c.seed);
  InProcessResult whole;
  crash::Survey after;
  const std::vector<Call> calls = crash::trace_in_process(corpus, &whole, &after, c.refusals);
  ASSERT_EQ(whole.exit_code, 0) << whole.console;
  ASSERT_TRUE(after.problems.empty()) << after.summary();
  const std::vector<long> points = crash::spread_points(calls, c.points);
  std::vector<std::string> failures(points.size());
  // One run at a time: a run keeps process-wide state (the local time
  // zone's cache) that only one thread may use. The cases run in parallel
  // as processes of their own.
  for (size_t i = 0; i < points.size(); ++i) {
    const long point = points[i];
    std::ostringstream why;
    TempDir dir;
    crash::write_corpus(corpus, dir);
    {
      FaultFileSystem fs(dir.path());
      if (c.refusals) c.refusals(fs);
      fs.kill_at(point, c.power_loss);
      crash::run_in_process(dir.path(), fs, corpus.args);
      if (!fs.dead()) why << "never reached; ";
    }
    FaultFileSystem fs(dir.path());
    if (c.refusals) c.refusals(fs);
    const InProcessResult done = crash::run_in_process(dir.path(), fs, corpus.args);
    if (done.exit_code != 0) why << "exit " << done.exit_code << ":\n" << done.console;
    if (c.cut_copies_allowed) take_cut_copies(dir);
    const crash::Survey s = crash::survey(corpus, dir, false, c.cut_quarantine_allowed);
    if (!s.problems.empty()) why << s.summary();
    if (s.duplicated_messages) why << s.duplicated_messages << " messages duplicated";
    if (!why.str().empty())
      failures[i] =
          "kill at " + std::to_string(point) + " (" + calls[static_cast<size_t>(point - 1)].phase + "): " + why.str();
  }
  for (const std::string& f : failures) EXPECT_TRUE(f.empty()) << f;
}

void no_renameat2(FaultFileSystem& fs) { fs.refuse_renameat2(); }
void no_safe_renames(FaultFileSystem& fs) {
  fs.refuse_renameat2();
  fs.refuse_links(EPERM);
  fs.refuse_unnamed_files();
}
void no_threads(FaultFileSystem& fs) { fs.refuse_threads(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, InProcessCrash,
    ::testing::Values(
        CrashCase{"kill", 1, 36, {}}, CrashCase{"power loss", 4, 24, {}, FaultFileSystem::PowerLoss::kNothing},
        CrashCase{"power loss on an unordered directory", 6, 24, {}, FaultFileSystem::PowerLoss::kUnorderedDirectory},
        CrashCase{"power loss keeping written data", 7, 24, {}, FaultFileSystem::PowerLoss::kWrittenData},
        CrashCase{"kill without renames that cannot replace", 8, 24, no_renameat2},
        CrashCase{"kill without unnamed files", 9, 24, no_unnamed_files, std::nullopt, true},
        CrashCase{"kill without safe renames", 14, 24, no_safe_renames, std::nullopt, true, true},
        CrashCase{"kill without threads", 15, 16, no_threads}),
    [](const auto& info) { return testlib::readable_name(info.param.what); });

}  // namespace
