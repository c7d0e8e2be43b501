// The unpack failure table inside the test's process, on a faulting file
// system: a failed write, sync or link while bundles are unpacked stops the
// unpacking with its line and exit code 3, keeps the bundle, leaves none of
// its packets, and the next run does the work. The suite of the real binary
// with the fault library checks the same against the binary itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/file_roles.h"
#include "in_process.h"
#include "unpack_failures.h"
#include "write_failures.h"

namespace {

using crash::InProcessResult;
using crash::UnpackFailureCase;
using crash::Way;
using ombra::testkit::FaultFileSystem;

// What the file system is: one whose sync of the whole can be trusted, or
// not; without unnamed files, too.
void set_up(FaultFileSystem& fs, Way way) {
  fs.file_system_type(way == Way::kWhole ? 0xEF53 : 0x65735546);
  if (way == Way::kEachNamedAtOnce) fs.refuse_unnamed_files();
}

class InProcessUnpackFailure : public ::testing::TestWithParam<UnpackFailureCase> {};

TEST_P(InProcessUnpackFailure, StopsTheRunKeepsTheBundleAndLosesNothing) {
  const UnpackFailureCase& c = GetParam();
  const crash::Corpus corpus = crash::make_bundled_corpus(21);
  InProcessResult traced;
  crash::Survey ignored;
  const auto calls =
      crash::trace_in_process(corpus, &traced, &ignored, [&c](FaultFileSystem& fs) { set_up(fs, c.way); });
  ASSERT_EQ(traced.exit_code, 0) << traced.console;
  std::vector<std::string> links, created;
  std::string failing = crash::unpack_failing_name(c, calls, &links, &created);
  ASSERT_FALSE(failing.empty()) << "the spool gives no such call";

  testlib::TempDir dir;
  crash::write_corpus(corpus, dir);
  InProcessResult r;
  {
    FaultFileSystem fs(dir.path());
    set_up(fs, c.way);
    // The unpacking comes first, so the nth such call of the run is its nth.
    fs.fail({c.op, static_cast<long>(c.nth), crash::errno_named(c.error), c.suffix,
             *c.mode ? FaultFileSystem::Mode::kOnce : FaultFileSystem::Mode::kFromNth});
    r = crash::run_in_process(dir.path(), fs, corpus.args);
  }
  EXPECT_EQ(r.exit_code, 3) << r.console;
  ASSERT_NO_FATAL_FAILURE(crash::expect_unpacking_stopped(c, r.console, failing, links, created));
  EXPECT_FALSE(dir.exists("ombra-unpack.jnl"));
  const crash::Survey now = crash::survey(corpus, dir, true);
  EXPECT_TRUE(now.problems.empty()) << now.summary();
  EXPECT_EQ(now.duplicated_messages, 0u);

  InProcessResult next;
  {
    FaultFileSystem fs(dir.path());
    set_up(fs, c.way);
    next = crash::run_in_process(dir.path(), fs, corpus.args);
  }
  EXPECT_EQ(next.exit_code, 0) << next.console;
  const crash::Survey later = crash::survey(corpus, dir);
  EXPECT_TRUE(later.problems.empty()) << later.summary();
  EXPECT_EQ(later.duplicated_messages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, InProcessUnpackFailure, ::testing::ValuesIn(crash::kUnpackFailureCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

}  // namespace
