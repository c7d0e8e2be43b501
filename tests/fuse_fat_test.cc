// An inbound on a FAT file system reached through FUSE (a USB disk mounted
// with fusefat): renames there reset a file's times, links are refused and
// renames that cannot replace are unknown. Every run merges every message
// exactly once, and the runs that follow repeat none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "fat_mount.h"
#include "files.h"
#include "packets.h"
#include "message_copies.h"

namespace {

using testlib::TempDir;

constexpr int64_t kT0 = 1700000000;

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inbound: a directory with a FAT file system mounted over it.
class FatInbound {
 public:
  FatInbound() : inbound_(scratch_.file("inbound")) { ::mkdir(inbound_.c_str(), 0755); }
  std::string mount() { return fat_.mount(inbound_); }
  const std::string& path() const { return inbound_; }
  std::string file(const std::string& name) const { return inbound_ + "/" + name; }

 private:
  TempDir scratch_;
  std::string inbound_;
  testlib::FatMount fat_;  // unmounted before the scratch directory goes
};

void put(const FatInbound& fat, const std::string& name, const std::string& data, int64_t mtime) {
  FILE* f = std::fopen(fat.file(name).c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  ASSERT_EQ(std::fclose(f), 0);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, fat.file(name).c_str(), times, 0);
}

// Packets of two header groups, and a bundle; the messages go into `all`.
// The packets are large enough that the ones after a group's first are
// opened and read ahead while it is read.
void write_spool(const FatInbound& fat, int round, std::vector<std::string>* all) {
  const std::string text(5000, 't');
  for (int p = 0; p < 6; ++p) {
    testlib::HeaderSpec h;
    h.orig_node = static_cast<uint16_t>(1 + p % 2);
    std::vector<std::string> messages;
    for (int m = 0; m < 4; ++m)
      messages.push_back(testlib::echo_message(
          "TEST", "Subject", "01 Jan 99  10:00:00",
          "id " + std::to_string(round) + "-" + std::to_string(p) + "-" + std::to_string(m) + "\r" + text + "\r"));
    all->insert(all->end(), messages.begin(), messages.end());
    char name[16];
    std::snprintf(name, sizeof name, "%04X%04X.PKT", round, p);
    put(fat, name, testlib::make_packet(h, messages), kT0 + round * 100 + p);
  }
  std::vector<std::string> packets;
  for (int p = 0; p < 2; ++p) {
    std::vector<std::string> messages{
        testlib::echo_message("TEST", "Bundled", "01 Jan 99  10:00:00",
                              "id bundle " + std::to_string(round) + "-" + std::to_string(p) + "\r")};
    all->insert(all->end(), messages.begin(), messages.end());
    packets.push_back(testlib::make_packet({}, messages));
  }
  char bundle[16];
  std::snprintf(bundle, sizeof bundle, "%08X.MO%d", 0xB000 + round, round % 10);
  put(fat, bundle, testlib::make_bundle(packets), kT0 + round * 100 + 50);
}

// Copies of each message in the packets of the inbound; anything else left
// (a .kll, a .new, a bundle) is named in `left`.
std::map<std::string, size_t> copies(const FatInbound& fat, std::vector<std::string>* left) {
  std::map<std::string, size_t> out;
  for (const std::string& name : list_dir(fat.path())) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".PKT") {
      if (name != "ombra.d" && name != "OMBRA.D" && name != "ombra.lck") left->push_back(name);
      continue;
    }
    testlib::ParsedPacket p;
    std::string error;
    EXPECT_TRUE(testlib::parse_packet(read_file(fat.file(name)), &p, &error)) << name << ": " << error;
    for (const auto& m : p.messages) ++out[m.bytes];
  }
  return out;
}

TEST(FuseFat, EveryRunMergesEveryMessageExactlyOnce) {
  FatInbound fat;
  const std::string why = fat.mount();
  if (!why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> written;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_spool(fat, round, &written);
    // Each round's run takes in what came, and one more run after it finds
    // nothing to repeat.
    for (int run = 0; run < 2; ++run) {
      const testlib::RunResult r = testlib::run_program(OMBRA_BINARY, {"--unpack"}, fat.path());
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.find("changed while it was read"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Cannot"), std::string::npos) << r.err;
      std::vector<std::string> left;
      const std::map<std::string, size_t> found = copies(fat, &left);
      EXPECT_TRUE(left.empty()) << left.front();
      testlib::expect_each_once(found, written);
      EXPECT_EQ(found.size(), written.size()) << "messages that were never written";
    }
  }
}

}  // namespace
