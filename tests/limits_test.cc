// Limits a cron job or a service may run under: a small address space and
// a file-size limit, set by the shell that starts the tool. The run ends
// through its own failure paths, never by a signal, and a run without the
// limit that follows leaves every message exactly once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"
#include "run_tool.h"

namespace {

using testlib::TempDir;

constexpr int64_t kT0 = 1700000000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A spool of `packets` packets of one group, `per_packet` messages each with
// a text of `text_size` bytes; the messages go into `written`.
void write_spool(const TempDir& dir, int packets, int per_packet, size_t text_size, std::vector<std::string>* written) {
  for (int p = 0; p < packets; ++p) {
    std::vector<std::string> messages;
    for (int m = 0; m < per_packet; ++m) {
      std::string body = "id " + std::to_string(p) + "-" + std::to_string(m) + " ";
      body.resize(text_size, 'x');
      messages.push_back(
          testlib::echo_message("TEST", "Subject " + std::to_string(m), "01 Jan 99  10:00:00", body + "\r"));
    }
    written->insert(written->end(), messages.begin(), messages.end());
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", p);
    testlib::put(dir, name, testlib::make_packet({}, messages), kT0 + p);
  }
}

// Copies of each message in the packets of `dir`; anything but whole
// packets is a problem.
std::map<std::string, size_t> copies_in(const TempDir& dir, std::vector<std::string>* problems) {
  std::map<std::string, size_t> copies;
  for (const std::string& name : dir.list()) {
    if (name == "ombra.lck" || name.rfind("ombra.d", 0) == 0) continue;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".PKT") {
      problems->push_back("left behind: " + name);
      continue;
    }
    testlib::ParsedPacket p;
    std::string error;
    if (!testlib::parse_packet(dir.read(name), &p, &error)) {
      problems->push_back(name + ": " + error);
      continue;
    }
    for (const auto& m : p.messages) ++copies[m.bytes];
  }
  return copies;
}

void expect_exactly_once(const TempDir& dir, const std::vector<std::string>& written) {
  std::vector<std::string> problems;
  const std::map<std::string, size_t> copies = copies_in(dir, &problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  size_t lost = 0, repeated = 0;
  for (const std::string& m : written) {
    auto it = copies.find(m);
    if (it == copies.end())
      ++lost;
    else if (it->second > 1)
      ++repeated;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(repeated, 0u);
}

// The tool run by `sh -c` after `limit` (a ulimit command).
testlib::RunResult run_limited(const TempDir& dir, const std::string& limit,
                               const std::vector<std::string>& args = {}) {
  std::vector<std::string> words{"-c", limit + " && exec \"$0\" \"$@\"", OMBRA_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return testlib::run_program("/bin/sh", words, dir.path());
}

// Under a limit on the address space the run completes as it would without
// one where its buffers fit, and otherwise ends with its own exit code: 1
// or 255 before anything is touched, 3 after. No run is ended by a signal,
// and the next run without the limit leaves every message once.
TEST(Limits, SmallAddressSpaceEndsTheRunThroughItsOwnFailurePaths) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
  const std::vector<int> limits_kib = {32768, 16384, 12288, 11264, 10240, 9216, 8192};
  for (int kib : limits_kib) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    TempDir dir, reference;
    std::vector<std::string> written, same;
    write_spool(dir, 200, 10, 40, &written);
    write_spool(reference, 200, 10, 40, &same);
    const testlib::RunResult r = run_limited(dir, "ulimit -v " + std::to_string(kib));
    const std::string tail = r.err.substr(r.err.size() > 1500 ? r.err.size() - 1500 : 0);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1 || r.exit_code == 3 || r.exit_code == 255)
        << "exit " << r.exit_code << "\n"
        << tail;
    if (r.exit_code != 0) {
      EXPECT_NE(r.err.find("Not enough memory.\r\n"), std::string::npos) << tail;
    }
    if (kib >= 32768) {
      // The buffers fit: the same packets as without the limit.
      EXPECT_EQ(r.exit_code, 0) << tail;
      ASSERT_EQ(testlib::run_in(reference).exit_code, 0);
      ASSERT_EQ(dir.list(), reference.list()) << tail;
      for (const std::string& name : dir.list()) EXPECT_EQ(dir.read(name), reference.read(name)) << name;
    }
    const testlib::RunResult after = testlib::run_in(dir);
    EXPECT_EQ(after.exit_code, 0) << after.err;
    SCOPED_TRACE("the limited run ended with " + std::to_string(r.exit_code) + ":\n" + tail);
    expect_exactly_once(dir, written);
  }
}

// Under a file-size limit the write that passes it fails (SIGXFSZ is not
// allowed to end the run): the group stops as after a full disk, exit 3,
// and the run that follows without the limit leaves every message once.
TEST(Limits, FileSizeLimitIsAWriteFailure) {
  TempDir dir;
  std::vector<std::string> written;
  // 3 MB of messages: the merged packet passes 1 MiB (2048 blocks of 512
  // bytes; shells that count in KiB allow 2 MiB) before its end.
  write_spool(dir, 60, 50, 1000, &written);
  const testlib::RunResult r = run_limited(dir, "ulimit -f 2048");
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 3) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_NE(r.err.find(".new: File too large\r\n"), std::string::npos)
      << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  // Every packet left is whole, and nothing is lost.
  std::vector<std::string> problems;
  const std::map<std::string, size_t> copies = copies_in(dir, &problems);
  for (const std::string& m : written) EXPECT_EQ(copies.count(m), 1u);
  const testlib::RunResult after = testlib::run_in(dir);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  expect_exactly_once(dir, written);
}

}  // namespace
