// Bundles a mailer is still receiving: held open for writing, or written
// just now and not ending where their format says an archive ends. They
// wait for a later run, untouched; once whole and quiet they are unpacked,
// and every message comes once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "corpus.h"
#include "message_copies.h"
#include "packets.h"

namespace {

using testlib::BundleMember;
using testlib::TempDir;

constexpr const char* kBundle = "0000ABCD.MO0";

// Three packets of three messages each; the messages go into `all`.
std::vector<BundleMember> members(std::vector<std::string>* all) {
  std::vector<BundleMember> out;
  for (int p = 0; p < 3; ++p) {
    std::vector<std::string> messages;
    for (int m = 0; m < 3; ++m)
      messages.push_back(testlib::echo_message("TEST", "Bundle", "01 Jan 99  10:00:00",
                                               "id " + std::to_string(p) + "-" + std::to_string(m) + "\r"));
    if (all) all->insert(all->end(), messages.begin(), messages.end());
    out.push_back({"p" + std::to_string(p) + ".pkt", testlib::make_packet({}, messages)});
  }
  return out;
}

// What a writer has put down so far of the archive `format` would hold of
// `all`: whole members, the end marks not yet.
std::string cut_at_member_boundary(const std::string& format, std::vector<BundleMember> all) {
  all.pop_back();
  const std::string two = testlib::make_archive(format, all);
  if (format == "ustar") return two.substr(0, two.size() - 1024);  // without the two zero blocks
  // A ZIP archive without its central directory: up to the third local header.
  return two.substr(0, two.find("PK\x01\x02"));
}

TEST(LiveBundle, BeingWrittenWaitsOtherwiseItIsUnpacked) {
  // Last-write times, in seconds from the moment the test writes the bundle.
  constexpr int64_t kJustNow = 0, kLongAgo = -5 * 365 * 86400, kYearAhead = 365 * 86400;
  enum class State { kWhole, kCut };
  struct Case {
    const char* what;
    const char* format;
    State state;
    int64_t written;
    bool held_open;
    bool waits;
  };
  const Case cases[] = {
      {"tar cut at a member boundary, just now", "ustar", State::kCut, kJustNow, false, true},
      {"tar cut at a member boundary, held open", "ustar", State::kCut, kLongAgo, true, true},
      {"whole tar held open", "ustar", State::kWhole, kLongAgo, true, true},
      {"whole tar, just now", "ustar", State::kWhole, kJustNow, false, false},
      {"whole tar, a year ahead of the clock", "ustar", State::kWhole, kYearAhead, false, false},
      {"zip cut at a member boundary, just now", "zip", State::kCut, kJustNow, false, true},
      {"whole zip, just now", "zip", State::kWhole, kJustNow, false, false},
      {"whole 7-Zip, just now", "7zip", State::kWhole, kJustNow, false, false},
      {"whole cpio, just now: no end mark to trust", "cpio", State::kWhole, kJustNow, false, true},
      {"whole cpio, long ago", "cpio", State::kWhole, kLongAgo, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> written;
    const std::vector<BundleMember> all = members(&written);
    const std::string whole = testlib::make_archive(c.format, all);
    const std::string data = c.state == State::kWhole ? whole : cut_at_member_boundary(c.format, all);
    dir.write(kBundle, data);
    dir.set_mtime(kBundle, ::time(nullptr) + c.written);
    const int held = c.held_open ? ::open(dir.file(kBundle).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    const auto r = crash::run_tool(dir.path(), {}, {"--unpack"});
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const bool waited =
        r.err.find(std::string("Skipped ") + kBundle + ": it is being written\r\n") != std::string::npos;
    EXPECT_EQ(waited, c.waits) << r.err;
    if (!c.waits) {
      EXPECT_NE(r.err.find(std::string("Unpacked ") + kBundle + ": 3 packets\r\n"), std::string::npos) << r.err;
      EXPECT_FALSE(dir.exists(kBundle));
      continue;
    }
    EXPECT_EQ(r.err.find("Cannot unpack"), std::string::npos) << r.err;
    ASSERT_TRUE(dir.exists(kBundle));
    EXPECT_EQ(dir.read(kBundle), data) << "a bundle being written was touched";
    EXPECT_EQ(dir.list().size(), 1u) << "a packet of a bundle being written was left";

    // The mailer finishes it; a later run, once it is quiet, unpacks it all.
    dir.write(kBundle, whole);
    dir.set_mtime(kBundle, ::time(nullptr) - 3600);
    const auto later = crash::run_tool(dir.path(), {}, {"--unpack"});
    EXPECT_EQ(later.exit_code, 0) << later.err;
    const std::map<std::string, size_t> found = testlib::message_copies(dir);
    for (const std::string& m : written) EXPECT_EQ(found.count(m) ? found.at(m) : 0u, 1u);
    EXPECT_FALSE(dir.exists(kBundle));
  }
}

}  // namespace
