// A write that fails while bundles are unpacked (a full disk, a failing
// device) stops the unpacking: the exact line, exit code 3, the bundle kept
// and none of its packets left; the next run does the work. A failing device
// starts no group; a disk without room or inodes still merges the packets
// already there, which frees inodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/file_roles.h"
#include "corpus.h"
#include "unpack_failures.h"

namespace {

using crash::Call;
using testlib::TempDir;

using crash::UnpackFailureCase;
using crash::Way;

class UnpackFailure : public ::testing::TestWithParam<UnpackFailureCase> {};

TEST_P(UnpackFailure, StopsTheRunKeepsTheBundleAndLosesNothing) {
  const UnpackFailureCase& c = GetParam();
  const crash::Corpus corpus = crash::make_bundled_corpus(21);
  std::vector<std::string> settings{c.way == Way::kWhole ? crash::kTrustedFileSystem : crash::kUntrustedFileSystem};
  if (c.way == Way::kEachNamedAtOnce) settings.push_back("OMBRA_FAULT_NO_TMPFILE=1");
  testlib::RunResult traced;
  crash::Survey ignored;
  const auto calls = crash::trace_run(corpus, &traced, &ignored, settings);
  std::vector<std::string> links, created;
  std::string failing = crash::unpack_failing_name(c, calls, &links, &created);
  ASSERT_FALSE(failing.empty()) << "the spool gives no such call";

  TempDir dir;
  crash::write_corpus(corpus, dir);
  std::vector<std::string> faults = settings;
  // The unpacking comes first, so the nth such call of the run is its nth.
  faults.push_back("OMBRA_FAULT_FAIL=" + std::string(c.op) + ":" + std::to_string(c.nth) + ":" + c.error +
                   ":" + c.suffix + (*c.mode ? ":" : "") + c.mode);
  const auto r = crash::run_tool(dir.path(), faults, corpus.args);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  ASSERT_NO_FATAL_FAILURE(crash::expect_unpacking_stopped(c, r.err, failing, links, created));
  EXPECT_FALSE(dir.exists("ombra-unpack.jnl"));
  const crash::Survey now = crash::survey(corpus, dir, true);
  EXPECT_TRUE(now.problems.empty()) << now.summary();
  EXPECT_EQ(now.duplicated_messages, 0u);

  const auto next = crash::run_tool(dir.path(), settings, corpus.args);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const crash::Survey later = crash::survey(corpus, dir);
  EXPECT_TRUE(later.problems.empty()) << later.summary();
  EXPECT_EQ(later.duplicated_messages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackFailure, ::testing::ValuesIn(crash::kUnpackFailureCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p)
    if (isalnum(static_cast<unsigned char>(*p))) name += *p;
  return name;
});

}  // namespace

namespace {

// A bundle whose packets would not fit in the room left on the disk is not
// begun: it is refused like a damaged one, and the run goes on.
TEST(UnpackRoom, BundleLargerThanTheRoomLeftIsRefused) {
  const crash::Corpus corpus = crash::make_bundled_corpus(22);
  TempDir dir;
  crash::write_corpus(corpus, dir);
  const auto r = crash::run_tool(dir.path(), {"OMBRA_FAULT_ROOM=4000"}, corpus.args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  size_t refused = 0;
  for (size_t at = 0; (at = r.err.find("Cannot unpack ", at)) != std::string::npos; ++at) {
    const size_t end = r.err.find("\r\n", at);
    EXPECT_EQ(r.err.substr(end - 49, 49), "a member is larger than the room left on the disk");
    ++refused;
  }
  EXPECT_EQ(refused, 5u);
  EXPECT_EQ(r.err.find("Unpacked"), std::string::npos);
  const crash::Survey now = crash::survey(corpus, dir, true);
  EXPECT_TRUE(now.problems.empty()) << now.summary();
}

}  // namespace
