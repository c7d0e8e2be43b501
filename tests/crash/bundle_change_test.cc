// Bundles written over in place while a run unpacks them (a mailer that
// receives a bundle of the same name again, a copy over the old one): the
// run is held once it has looked the bundles over, the first one is written
// over, and the run goes on.
// The changed bundle is never deleted, the others are unpacked as usual, and
// the next run leaves every message exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "corpus.h"
#include "packets.h"

namespace {

using testlib::TempDir;

constexpr int64_t kT0 = 1700000000;

// Writes `data` over the start of `path` without truncating it or changing
// its inode, as a copy over an existing file does.
void write_in_place(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

struct Case {
  const char* label;
  std::string stop_on;  // the call the run is held at
  bool garble;          // the bundle is overwritten with junk, not with itself
};

class BundleChanged : public testing::TestWithParam<Case> {};

TEST_P(BundleChanged, IsKeptAndNothingIsLostOrRepeated) {
  const Case& c = GetParam();
  TempDir dir, scratch;
  std::vector<std::string> all;
  // The first bundle changes; the second, newer one and the bare packet
  // must not suffer for it.
  const std::string first = testlib::make_bundle({crash::packet_of("first", 3, &all)});
  testlib::put(dir, "0000000A.MO0", first, kT0);
  testlib::put(dir, "0000000B.TU0", testlib::make_bundle({crash::packet_of("second", 2, &all)}), kT0 + 10);
  testlib::put(dir, "0000000C.PKT", crash::packet_of("bare", 2, &all), kT0 + 20);
  const std::string console = scratch.file("console");
  {
    crash::BackgroundRun run(dir.path(),
                             {std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB, "OMBRA_FAULT_STOP_ON=" + c.stop_on},
                             console, {"--unpack"});
    ASSERT_TRUE(run.wait_stopped()) << c.stop_on;
    write_in_place(dir.file("0000000A.MO0"), c.garble ? std::string(first.size(), 'x') : first);
    EXPECT_EQ(run.resume_and_wait(), 0);
  }
  const std::string err = scratch.read("console");
  EXPECT_NE(err.find("Cannot unpack 0000000A.MO0: it changed while it was read\r\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Unpacked 0000000B.TU0: 1 packets\r\n"), std::string::npos) << err;
  EXPECT_TRUE(dir.exists("0000000A.MO0")) << "a bundle that changed was deleted";
  EXPECT_FALSE(dir.exists("ombra-unpack.jnl")) << "the unpacking was left half done";

  if (!c.garble) {
    // The same bytes again: the next run unpacks the bundle once.
    const auto next = crash::run_tool(dir.path(), {}, {"--unpack"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_FALSE(dir.exists("0000000A.MO0"));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(crash::sorted_messages(dir), all);
  } else {
    // Everything but the garbled bundle's messages, each once.
    std::vector<std::string> rest(all.begin() + 3, all.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(crash::sorted_messages(dir), rest);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleChanged,
    testing::Values(Case{"with_junk", "open:ombra-unpack.jnl:", true},
                    Case{"with_the_same_bytes", "open:ombra-unpack.jnl:", false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
