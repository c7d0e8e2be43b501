// Two real runs in one directory: while one holds it, the other refuses to
// start and changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "corpus.h"
#include "param_name.h"

// Starts several runs of the tool on one directory and checks that they don't spoil each other's
// work. The first test numbers the calls of a traced run, holds a fresh run over the same corpus
// at a chosen number, and compares snapshots of the directory taken around a second run. The other
// test starts three runs at once, in eight rounds. Both end in a survey of the corpus, which shows
// lost and repeated messages.
extern char** environ;

namespace {

using crash::Call;
using testlib::TempDir;

using crash::BackgroundRun;

// Names, contents and last-write times of everything in the directory.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  // The name is the key, so a file added, removed or renamed shows as well. The nanoseconds catch
  // a rewrite with the same bytes within one second.
  std::map<std::string, std::string> s;
  for (const auto& name : dir.list()) {
    struct stat st {};
    lstat(dir.file(name).c_str(), &st);
    s[name] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + dir.read(name);
  }
  return s;
}

const char kRefusal[] =
    "Ombra General-Purpose .PKT file sorter + filter\r\n"
    "Another run is working in this directory.\r\n";

// Where the first run is held: the first counted call of the given kind.
struct HoldPoint {
  const char* what;
  // Compared whole with the traced op, while name_part may match anywhere in the name, in the case
  // written here.
  const char* op;
  const char* name_part;  // empty: any name
};

const HoldPoint kHoldPoints[] = {
    {"just after taking the lock", "open", "AREAS.BBS"},
    {"while cataloguing", "close", ".PKT"},
    {"while writing a load", "write", ".new"},
    {"while deleting sources", "unlink", ".kll"},
    {"at the closing renames", "rename", ".new"},
};

void PrintTo(const HoldPoint& h, std::ostream* os) { *os << h.what; }

class SecondRun : public ::testing::TestWithParam<HoldPoint> {};

TEST_P(SecondRun, RefusesAndChangesNothingWhileTheFirstHoldsTheDirectory) {
  const HoldPoint& hold = GetParam();
  const crash::Corpus corpus = crash::make_corpus(6);
  testlib::RunResult traced;
  crash::Survey ignored;
  const auto calls = crash::trace_run(corpus, &traced, &ignored);
  // Stays -1 when no traced call matches, and the test then stops before it starts a run.
  long point = -1;
  for (const Call& c : calls)
    if (c.op == hold.op && c.name.find(hold.name_part) != std::string::npos) {
      point = c.number;
      break;
    }
  ASSERT_GT(point, 0) << "no such call in the run";

  // A fresh directory with the same files: the number found in the trace only fits a run that
  // makes the same calls in the same order.
  TempDir dir, scratch;
  crash::write_corpus(corpus, dir);
  BackgroundRun first(dir.path(),
                      {std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB, "OMBRA_FAULT_STOP_AT=" + std::to_string(point)},
                      scratch.file("console"));
  ASSERT_TRUE(first.wait_stopped()) << scratch.read("console");
  const auto before = snapshot(dir);

  // No faults are passed, so the second run isn't held itself and can be waited for.
  auto second = crash::run_tool(dir.path());
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, kRefusal);
  EXPECT_EQ(second.out, std::string("0 - ") + OMBRA_BINARY + "\n");
  EXPECT_EQ(snapshot(dir), before);

  EXPECT_EQ(first.resume_and_wait(), 0) << scratch.read("console");
  auto after = crash::survey(corpus, dir);
  EXPECT_TRUE(after.problems.empty()) << after.summary();
  EXPECT_EQ(after.duplicated_messages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Holds, SecondRun, ::testing::ValuesIn(kHoldPoints),
                         [](const auto& info) { return testlib::readable_name(info.param.what); });

// Runs started together: whichever gets the directory does the work, the
// other ends with code 2 or finds the work done, and nothing is lost.
TEST(ConcurrentRuns, StartedTogetherLoseNothing) {
  const crash::Corpus corpus = crash::make_corpus(7, 12);
  for (int round = 0; round < 8; ++round) {
    TempDir dir, scratch;
    crash::write_corpus(corpus, dir);
    std::vector<std::unique_ptr<BackgroundRun>> runs;
    // Each run has its own console file, kept in scratch because the survey would report it as an
    // unexpected file in dir.
    for (int i = 0; i < 3; ++i)
      runs.push_back(std::make_unique<BackgroundRun>(dir.path(), std::vector<std::string>{},
                                                     scratch.file("console" + std::to_string(i))));
    int worked = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      int code = runs[i]->wait_exit();
      EXPECT_TRUE(code == 0 || code == 2) << code << "\n" << scratch.read("console" + std::to_string(i));
      if (code == 2) {
        std::string console = scratch.read("console" + std::to_string(i));
        EXPECT_NE(console.find("Another run is working in this directory.\r\n"), std::string::npos) << console;
      }
      worked += code == 0;
    }
    // More than one run may end with 0, since a run that starts after another has finished finds
    // the directory free.
    EXPECT_GE(worked, 1);
    auto after = crash::survey(corpus, dir);
    EXPECT_TRUE(after.problems.empty()) << "round " << round << ":\n" << after.summary();
    EXPECT_EQ(after.duplicated_messages, 0u);
  }
}

}  // namespace
