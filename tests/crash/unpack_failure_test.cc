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

namespace {

using crash::Call;
using testlib::TempDir;

// How the packets are made durable: one sync of the file system for a
// batch (the bundles unpacked at once, so the failing packet is any of
// them), or each packet synced, named when whole or, without unnamed
// files, from the start.
enum class Way { kWhole, kEach, kEachNamedAtOnce };

struct FailureCase {
  const char* what;
  Way way;
  const char* op;
  const char* suffix;  // of the file whose call fails
  size_t nth;          // which such call of the unpacking fails, from 1
  const char* error;
  const char* reason;
  const char* mode = "";  // of the failure: "once" for a failed write-back told once
};

const FailureCase kCases[] = {
    {"disk full in a packet", Way::kWhole, "write", ".PKT", 5, "ENOSPC", "No space left on device"},
    {"no inode for a packet", Way::kWhole, "create", ".PKT", 9, "ENOSPC", "No space left on device"},
    // The first sync of the file system is the run's test that it works.
    {"failed sync of the file system", Way::kWhole, "syncfs", ".", 2, "EIO", "Input/output error"},
    {"failed write-back told once", Way::kWhole, "syncfs", ".", 2, "EIO", "Input/output error", "once"},
    {"disk full in the record", Way::kWhole, "write", ".jnl", 1, "ENOSPC", "No space left on device"},
    {"disk full in the first packet", Way::kEach, "write", "<unnamed>", 1, "ENOSPC", "No space left on device"},
    {"disk full in the second bundle", Way::kEach, "write", "<unnamed>", 6, "ENOSPC", "No space left on device"},
    {"failed sync of the last packet", Way::kEach, "fsync", "<unnamed>", 19, "EIO", "Input/output error"},
    {"failed sync of a packet", Way::kEach, "fsync", "<unnamed>", 3, "EIO", "Input/output error"},
    {"failed write-back of a packet told once", Way::kEach, "fsync", "<unnamed>", 3, "EIO", "Input/output error",
     "once"},
    {"no room to name a packet", Way::kEach, "link", "<unnamed>", 2, "ENOSPC", "No space left on device"},
    {"disk full in a packet named at once", Way::kEachNamedAtOnce, "write", ".PKT", 5, "ENOSPC",
     "No space left on device"},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class UnpackFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UnpackFailure, StopsTheRunKeepsTheBundleAndLosesNothing) {
  const FailureCase& c = GetParam();
  const crash::Corpus corpus = crash::make_bundled_corpus(21);
  std::vector<std::string> settings{c.way == Way::kWhole ? crash::kTrustedFileSystem : crash::kUntrustedFileSystem};
  if (c.way == Way::kEachNamedAtOnce) settings.push_back("OMBRA_FAULT_NO_TMPFILE=1");
  testlib::RunResult traced;
  crash::Survey ignored;
  const auto calls = crash::trace_run(corpus, &traced, &ignored, settings);
  // The file the failing call writes, by the name it has or is given.
  // Unnamed packets are named in the order they were made, after their
  // writes; the first unnamed file is the probe whether such files can be
  // made. They are synced together, in no set order: a failed sync may name
  // any of them.
  std::vector<std::string> links, created;
  for (const Call& call : calls) {
    if (call.phase == "unpack" && call.op == "link" && call.name == crash::kUnnamed) links.push_back(call.name2);
    if (call.phase == "unpack" && call.op == "open" && call.name2 == "O_CREAT" &&
        ombra::ends_with_ignoring_case(call.name, ".PKT"))
      created.push_back(call.name);
  }
  std::string failing;
  size_t seen = 0, made = 0;
  for (size_t i = 0; i < calls.size() && failing.empty(); ++i) {
    // The test of the file system's sync comes before the unpacking.
    if (calls[i].phase != "unpack" && calls[i].op != "syncfs") continue;
    if (calls[i].op == "open" && calls[i].name == crash::kUnnamed) ++made;
    // A failing create is an open that makes its file.
    const bool create = c.op == std::string("create");
    if (calls[i].op != (create ? "open" : c.op) || (create && calls[i].name2 != "O_CREAT") ||
        !ombra::ends_with_ignoring_case(calls[i].name, c.suffix) || ++seen < c.nth)
      continue;
    failing = calls[i].name;
    if (c.op == std::string("link"))
      failing = calls[i].name2;
    else if (failing == crash::kUnnamed && c.op == std::string("write") && made >= 2 && made - 2 < links.size())
      failing = links[made - 2];
  }
  ASSERT_FALSE(failing.empty()) << "the spool gives no such call";

  TempDir dir;
  crash::write_corpus(corpus, dir);
  std::vector<std::string> faults = settings;
  // The unpacking comes first, so the nth such call of the run is its nth.
  faults.push_back("OMBRA_FAULT_FAIL=" + std::string(c.op) + ":" + std::to_string(c.nth) + ":" + c.error +
                   ":" + c.suffix + (*c.mode ? ":" : "") + c.mode);
  const auto r = crash::run_tool(dir.path(), faults, corpus.args);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // A failing packet that the trace cannot tell: any of those the batch
  // makes.
  const std::vector<std::string>* among = c.way == Way::kWhole && failing != ombra::kUnpackRecordName ? &created
                                          : failing == crash::kUnnamed && c.op == std::string("fsync") ? &links
                                                                                                        : nullptr;
  if (among) {
    const size_t named = r.err.find("Error writing ");
    ASSERT_NE(named, std::string::npos) << r.err;
    failing = r.err.substr(named + 14, r.err.find(':', named) - named - 14);
    EXPECT_NE(std::find(among->begin(), among->end(), failing), among->end()) << failing;
  }
  const std::string line = "Error writing " + failing + ": " + c.reason + "\r\n";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  // What the unpacking said after its failure; a group's own failing
  // writes come after its "Processing" line.
  const std::string after = r.err.substr(at + line.size());
  const std::string unpacking_after = after.substr(0, after.find("Processing "));
  EXPECT_EQ(unpacking_after.find("Error writing"), std::string::npos) << "reported twice";
  EXPECT_EQ(after.find("Unpacked"), std::string::npos) << "a bundle was unpacked after the failure";
  const bool no_room = c.error == std::string("ENOSPC");
  EXPECT_EQ(r.err.find("Processing ") != std::string::npos, no_room)
      << (no_room ? "no group started after the disk was full" : "a group started after a failing write");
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

INSTANTIATE_TEST_SUITE_P(Cases, UnpackFailure, ::testing::ValuesIn(kCases), [](const auto& info) {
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
