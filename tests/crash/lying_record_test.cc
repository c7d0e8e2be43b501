// Progress records that do not tell the truth about the files: each is
// reported and set aside, and the run recovers as it would without one,
// losing nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "corpus.h"
#include "packet/progress_record.h"

namespace {

using testlib::TempDir;

// The group with the messages of several loads, killed as its first
// consumed source is deleted: its record counts sources then.
const crash::Corpus& corpus() {
  static const crash::Corpus c = crash::make_corpus(11);
  return c;
}

long first_deletion() {
  static const long point = [] {
    testlib::RunResult r;
    crash::Survey s;
    for (const crash::Call& c : crash::trace_run(corpus(), &r, &s))
      if (c.op == "unlink" && c.name.size() > 4 && c.name.compare(c.name.size() - 4, 4, ".kll") == 0) return c.number;
    return 0L;
  }();
  return point;
}

// The group's record, where the run keeps it: ombra.d/BASE.jnl.
std::string record_of(const TempDir& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir.file("ombra.d"))) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jnl") == 0) return "ombra.d/" + name;
  }
  return "";
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string stem(const std::string& name) {
  const std::string base = base_name(name);
  return base.substr(0, base.rfind('.'));
}

// Adds a well-formed entry that says what the files do not bear out.
void append_entry(const TempDir& dir, const std::string& record, const ombra::ProgressEntry& entry) {
  const std::string bytes = dir.read(record);
  ombra::ProgressState state;
  ASSERT_EQ(ombra::read_record(bytes, &state), ombra::RecordReading::kRead);
  dir.write(record, bytes.substr(0, state.whole_size) + ombra::encode_entry(entry));
}

struct Lie {
  const char* what;
  std::function<void(const TempDir& dir, const std::string& record)> tell;
};

const Lie kLies[] = {
    {"cut inside its header", [](const TempDir& d, const std::string& r) { truncate(d.file(r).c_str(), 30); }},
    {"cut inside its first entry", [](const TempDir& d, const std::string& r) { truncate(d.file(r).c_str(), 50); }},
    {"more of BASE.new than there is",
     [](const TempDir& d, const std::string& r) {
       ombra::ProgressEntry e;
       e.new_size = d.read(stem(r) + ".new").size() + 1000;
       append_entry(d, r, e);
     }},
    {"BASE.new with other bytes",
     [](const TempDir& d, const std::string& r) {
       const std::string merged = stem(r) + ".new";
       std::string bytes = d.read(merged);
       bytes[16] ^= 1;  // its header's baud rate, which the record counts and no merge reads
       d.write(merged, bytes);
     }},
    {"a quarantine packet that is not there",
     [](const TempDir& d, const std::string& r) {
       ombra::ProgressEntry e;
       e.quarantine.push_back({stem(r) + ".b42", 500, 0x1234});
       append_entry(d, r, e);
     }},
    {"left from another spool",
     [](const TempDir& d, const std::string& r) {
       // The same spool killed at the same point left the same bytes, and
       // its record would be true here; another spool's is not.
       static const crash::Corpus other_corpus = crash::make_corpus(12);
       TempDir other;
       crash::write_corpus(other_corpus, other);
       crash::run_tool(other.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(first_deletion())});
       const std::string theirs = record_of(other);
       ASSERT_FALSE(theirs.empty());
       d.write(r, other.read(theirs));
     }},
};

std::ostream& operator<<(std::ostream& out, const Lie& lie) { return out << lie.what; }

class LyingRecord : public ::testing::TestWithParam<Lie> {};

TEST_P(LyingRecord, IsReportedAndRecoveryLosesNothing) {
  ASSERT_GT(first_deletion(), 0);
  TempDir dir;
  crash::write_corpus(corpus(), dir);
  ASSERT_EQ(crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(first_deletion())}).signal, SIGKILL);
  const std::string record = record_of(dir);
  ASSERT_FALSE(record.empty());
  GetParam().tell(dir, record);
  const testlib::RunResult r = crash::run_tool(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Progress record " + base_name(record) + " does not match; recovering without it\r\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(dir.exists(record));
  const crash::Survey s = crash::survey(corpus(), dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingRecord, ::testing::ValuesIn(kLies),
                         [](const ::testing::TestParamInfo<Lie>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// A source that changed after it was recorded is left to the recovery of
// leftovers, whole; the record is trusted for the rest.
TEST(ProgressRecordSource, ChangedSinceRecordedIsKeptWhole) {
  TempDir dir;
  crash::write_corpus(corpus(), dir);
  ASSERT_EQ(crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(first_deletion())}).signal, SIGKILL);
  std::string consumed;
  for (const std::string& name : dir.list())
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".kll") == 0) consumed = name;
  ASSERT_FALSE(consumed.empty());
  // Rewritten in place at its size, one byte changed (its header's baud
  // rate, which no merge reads): the record knows it by its bytes.
  std::string bytes = dir.read(consumed);
  bytes[16] ^= 1;
  dir.write(consumed, bytes);
  const testlib::RunResult r = crash::run_tool(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("does not match"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Recovered " + consumed + " as "), std::string::npos) << r.err;
  const crash::Survey s = crash::survey(corpus(), dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
}

// A run killed after it created a group's record and before it wrote it
// leaves an empty record, which counts nothing: it goes without a word, and
// the leftovers recover the group exactly once.
TEST(ProgressRecordSource, KilledAsItWasCreatedGoesUnreported) {
  testlib::RunResult traced;
  crash::Survey ignored;
  std::string record;
  for (const crash::Call& c : crash::trace_run(corpus(), &traced, &ignored))
    if (c.op == "write" && record.empty() && c.name.size() > 4 && c.name.compare(c.name.size() - 4, 4, ".jnl") == 0)
      record = c.name;
  ASSERT_FALSE(record.empty()) << "no record was written";
  TempDir dir, scratch;
  crash::write_corpus(corpus(), dir);
  {
    crash::BackgroundRun run(dir.path(),
                             {std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB, "OMBRA_FAULT_STOP_ON=write:" + record + ":"},
                             scratch.file("console"));
    ASSERT_TRUE(run.wait_stopped()) << scratch.read("console");
  }  // killed, stopped before the record's first write
  ASSERT_EQ(dir.read("ombra.d/" + record), "");
  const testlib::RunResult r = crash::run_tool(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Progress record"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("ombra.d/" + record));
  const crash::Survey s = crash::survey(corpus(), dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.duplicated_messages, 0u);
}

// A file of a record's name that does not begin with the signature belongs
// to another program: it is neither read as a record nor touched.
TEST(ProgressRecordSource, FileWithoutTheSignatureIsLeftAlone) {
  TempDir dir;
  crash::write_corpus(corpus(), dir);
  const std::string base = stem(corpus().files[1].name);
  dir.write(base + ".jnl", "journal of another program\n");
  const testlib::RunResult r = crash::run_tool(dir.path(), {"OMBRA_FAULT_TRACE=/dev/null"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Progress record"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read(base + ".jnl"), "journal of another program\n");
  std::remove(dir.file(base + ".jnl").c_str());
  const crash::Survey s = crash::survey(corpus(), dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.duplicated_messages, 0u);
}

}  // namespace
