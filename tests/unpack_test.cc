// End-to-end tests of --unpack: bundles that the tests build from packets
// they write are unpacked by the real binary, whose console lines, exit code
// and the files it leaves are compared exactly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "files.h"
#include "packets.h"

namespace {

namespace fs = std::filesystem;
using testlib::BundleMember;
using testlib::RunResult;

constexpr int64_t kT0 = 1700000000;

std::string echo(const std::string& subject) {
  return testlib::echo_message("TEST", subject, "01 Jan 99  10:00:00", "text of " + subject + "\r");
}

// A packet of `count` messages whose subjects begin with `tag`; the messages
// go into `all` as well.
std::string packet_of(const std::string& tag, int count, std::vector<std::string>* all) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(echo(tag + "-" + std::to_string(i)));
  all->insert(all->end(), messages.begin(), messages.end());
  return testlib::make_packet({}, messages);
}

/// An inbound directory inside a directory of its own, so that anything
/// written beside the inbound, or above it, shows.
class Spool {
 public:
  Spool() : dir_(root_.file("inbound")) { fs::create_directory(dir_); }
  const std::string& path() const { return dir_; }

  void write(const std::string& name, const std::string& data, int64_t mtime = kT0) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  /// Every entry of the inbound with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out[e.path().filename()] = read(e.path().filename());
    return out;
  }
  /// Every entry beside the inbound: there must be none.
  std::vector<std::string> outside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.path()))
      if (e.path().filename() != "inbound") out.push_back(e.path().filename());
    return out;
  }
  /// The messages of every packet, in the order found; a packet that does
  /// not parse is a failure.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [name, data] : files()) {
      if (name.size() < 4 || name.substr(name.size() - 4) != ".PKT") continue;
      testlib::ParsedPacket p;
      std::string error;
      EXPECT_TRUE(testlib::parse_packet(data, &p, &error)) << name << ": " << error;
      for (const auto& m : p.messages) out.push_back(m.bytes);
    }
    return out;
  }
  RunResult run(const std::vector<std::string>& args = {"--unpack"}) const {
    return testlib::run_program(OMBRA_BINARY, args, dir_);
  }

 private:
  testlib::TempDir root_;
  std::string dir_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The lines of the console that begin with one of `prefixes`, in order.
std::string lines_with(const std::string& console, const std::vector<std::string>& prefixes) {
  std::string out;
  for (size_t pos = 0; pos < console.size();) {
    size_t end = console.find('\n', pos);
    if (end == std::string::npos) end = console.size() - 1;
    const std::string line = console.substr(pos, end + 1 - pos);
    for (const std::string& prefix : prefixes)
      if (line.compare(0, prefix.size(), prefix) == 0) out += line;
    pos = end + 1;
  }
  return out;
}

std::string unpack_lines(const std::string& console) { return lines_with(console, {"Unpacked", "Cannot unpack"}); }

TEST(Unpack, EveryMessageOfEveryBundleIsMergedAndTheBundlesGo) {
  Spool s;
  std::vector<std::string> all;
  // Three bundles and a bare packet, received in this order.
  s.write("0000AAAA.MO0", testlib::make_bundle({packet_of("a", 3, &all), packet_of("b", 1, &all)}), kT0 + 20);
  s.write("0000BBBB.tu1", testlib::make_bundle({packet_of("c", 2, &all)}), kT0 + 10);
  s.write("0000cccc.SuZ",
          testlib::make_bundle({packet_of("d", 1, &all), packet_of("e", 4, &all), packet_of("f", 2, &all)}), kT0);
  s.write("1234ABCD.PKT", packet_of("g", 2, &all), kT0 + 30);
  const RunResult r = s.run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(unpack_lines(r.err),
            "Unpacked 0000cccc.SuZ: 3 packets\r\n"
            "Unpacked 0000BBBB.tu1: 1 packets\r\n"
            "Unpacked 0000AAAA.MO0: 2 packets\r\n");
  EXPECT_EQ(sorted(s.messages()), sorted(all));
  const auto after = s.files();
  ASSERT_EQ(after.size(), 1u);  // one group: everything merged into its oldest packet
  EXPECT_EQ(after.begin()->first, "00000000.PKT");
  EXPECT_TRUE(s.outside().empty());

  const RunResult again = s.run();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(unpack_lines(again.err), "");
  EXPECT_EQ(s.files(), after);
}

TEST(Unpack, WithoutTheOptionBundlesAreLeftAlone) {
  Spool s;
  std::vector<std::string> all;
  const std::string bundle = testlib::make_bundle({packet_of("a", 2, &all)});
  s.write("0000AAAA.FR0", bundle);
  const RunResult r = s.run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(s.files(), (std::map<std::string, std::string>{{"0000AAAA.FR0", bundle}}));
}

TEST(Unpack, OptionIsMatchedWholeAndIgnoringCase) {
  for (const std::string arg : {"/u", "/U", "--UNPACK", "--unpack"}) {
    Spool s;
    std::vector<std::string> all;
    s.write("0000AAAA.FR0", testlib::make_bundle({packet_of("a", 2, &all)}));
    const RunResult r = s.run({arg});
    EXPECT_EQ(unpack_lines(r.err), "Unpacked 0000AAAA.FR0: 1 packets\r\n") << arg;
  }
}

TEST(Unpack, BundleExtensionIsRefusedAsWorkingExtensionOnlyWithTheOption) {
  Spool s;
  const RunResult refused = s.run({"--unpack", "/e=mo1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(lines_with(refused.err, {"Invalid"}), "Invalid extension: MO1\r\n");
  const RunResult plain = s.run({"/e=mo1"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
}

// Files named like bundles that are no archives stay, without a word.
TEST(Unpack, LookAlikesArePassedOverWithoutALine) {
  Spool s;
  std::vector<std::string> all;
  s.write("MOVIE.MOV", std::string("\0\0\0\x14" "ftypqt  ", 12) + std::string(500, 'x'));
  s.write("SUNDAY.SUN", "It was a sunny day.\r\n");
  s.write("PAGE.WEB", "<html></html>\n");
  s.write("EMPTY.MO0", "");
  s.write("PK.TU1", "PK");
  s.write("1234ABCD.PKT", packet_of("g", 1, &all));
  const auto before = s.files();
  const RunResult r = s.run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(unpack_lines(r.err), "");
  auto after = s.files();
  EXPECT_EQ(after.erase("1234ABCD.PKT"), 1u);
  auto expected = before;
  expected.erase("1234ABCD.PKT");
  EXPECT_EQ(after, expected);
}

// A member name never becomes a path: whatever the archive says, every
// packet lands in the inbound under a fresh name.
TEST(Unpack, OddButReadableBundlesGiveFreshNamesOnly) {
  struct Case {
    const char* label;
    std::vector<BundleMember> members;  // data "*" stands for a packet
    unsigned long packets;
  };
  const std::vector<Case> cases = {
      {"parent directory", {{"../x.pkt", "*"}}, 1},
      {"absolute name", {{"/x.pkt", "*"}}, 1},
      {"subdirectories", {{"a/", "", BundleMember::Kind::kDirectory}, {"a/b/c.pkt", "*"}}, 1},
      {"symbolic link", {{"l.pkt", "/etc/passwd", BundleMember::Kind::kSymlink}, {"p.pkt", "*"}}, 1},
      {"link outside", {{"up", "..", BundleMember::Kind::kSymlink}, {"up/x.pkt", "*"}}, 1},
      {"same name twice", {{"p.pkt", "*"}, {"p.pkt", "*"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Spool s;
    std::vector<std::string> all;
    std::vector<BundleMember> members = c.members;
    int n = 0;
    for (auto& m : members)
      if (m.data == "*") m.data = packet_of(std::string(c.label) + std::to_string(n++), 2, &all);
    s.write("0000AAAA.SA1", testlib::make_zip(members));
    const RunResult r = s.run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(unpack_lines(r.err), "Unpacked 0000AAAA.SA1: " + std::to_string(c.packets) + " packets\r\n");
    std::string reading;
    for (unsigned long i = 0; i < c.packets; ++i) reading += "Reading 0000000" + std::to_string(i) + ".PKT\r\n";
    EXPECT_EQ(lines_with(r.err, {"Reading"}), reading);
    std::vector<std::string> names;
    for (const auto& [name, data] : s.files()) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"00000000.PKT"});
    EXPECT_TRUE(s.outside().empty());
    EXPECT_FALSE(fs::exists("/x.pkt"));
    EXPECT_EQ(sorted(s.messages()), sorted(all));
  }
}

// A packet of no message, a header and a terminator (60 bytes), is the
// smallest member a bundle may hold: unpacked like any other.
TEST(Unpack, AnEmptyPacketIsAMemberLikeAnother) {
  Spool s;
  std::vector<std::string> all;
  s.write("0000AAAA.SA1", testlib::make_zip({{"e.pkt", testlib::make_packet({}, {})},
                                              {"p.pkt", packet_of("after the empty one", 2, &all)}}));
  const RunResult r = s.run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(unpack_lines(r.err), "Unpacked 0000AAAA.SA1: 2 packets\r\n");
  EXPECT_EQ(s.files().count("0000AAAA.SA1"), 0u);
  EXPECT_EQ(sorted(s.messages()), sorted(all));
}

// A ZIP member's local header begins with this signature.
size_t member_data_offset(const std::string& zip, size_t nth) {
  size_t pos = 0;
  for (size_t i = 0; i <= nth; ++i) pos = zip.find("PK\x03\x04", i == 0 ? 0 : pos + 4);
  const auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(zip[at]) |
                                                               (static_cast<unsigned char>(zip[at + 1]) << 8)); };
  return pos + 30 + u16(pos + 26) + u16(pos + 28);
}

// A bundle that cannot be read whole stays as it is, with its line; what it
// had given is taken back and the run goes on with the rest.
TEST(Unpack, BadBundlesAreKeptWithTheirLineAndNothingOfThemStays) {
  std::vector<std::string> unused;
  const std::string first = packet_of("first", 3, &unused), second = packet_of("second", 40, &unused);
  const std::string good = testlib::make_bundle({first, second});
  std::string corrupted = good;
  corrupted[member_data_offset(good, 1) + 20] ^= 0x55;
  const std::string header_only = testlib::make_header();
  std::string bomb_member = header_only + std::string(8 << 20, '\0');
  struct Case {
    const char* label;
    std::string bundle;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"cut in the first member", good.substr(0, member_data_offset(good, 0) + 10),
       "ZIP decompression failed (-5)"},
      {"cut between the members", good.substr(0, good.find("PK\x03\x04", 4)), "truncated or damaged archive"},
      {"cut in the second member", good.substr(0, member_data_offset(good, 1) + 10),
       "ZIP decompression failed (-5)"},
      {"cut before the central directory", good.substr(0, good.find("PK\x01\x02")), "truncated or damaged archive"},
      {"cut in the central directory", good.substr(0, good.size() - 40), "truncated or damaged archive"},
      {"cut in the end record", good.substr(0, good.size() - 10), "truncated or damaged archive"},
      {"corrupted member", corrupted, "ZIP decompression failed (-3)"},
      {"encrypted member", testlib::make_zip({{"p.pkt", first}}, "secret"), "encrypted member"},
      {"text file member", testlib::make_zip({{"p.pkt", first}, {"readme.txt", "Hello, this is no packet.\r\n"}}),
       "a member is no type-2 packet"},
      {"no packet at all", testlib::make_zip({{"l.pkt", "x.pkt", BundleMember::Kind::kSymlink}}), "no packet in it"},
      {"short member", testlib::make_zip({{"p.pkt", first}, {"q.pkt", header_only}}), "a member is no type-2 packet"},
      {"zip bomb", testlib::make_zip({{"p.pkt", first}, {"bomb.pkt", bomb_member}}),
       "a member is larger than its compressed size allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Spool s;
    std::vector<std::string> all;
    s.write("0000AAAA.MO1", c.bundle, kT0);
    s.write("0000BBBB.MO2", testlib::make_bundle({packet_of("later", 2, &all)}), kT0 + 10);
    const RunResult r = s.run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(unpack_lines(r.err),
              "Cannot unpack 0000AAAA.MO1: " + c.reason + "\r\nUnpacked 0000BBBB.MO2: 1 packets\r\n");
    EXPECT_EQ(s.read("0000AAAA.MO1"), c.bundle);
    EXPECT_EQ(sorted(s.messages()), sorted(all));
    EXPECT_EQ(s.files().size(), 2u);  // the kept bundle and the one merged packet
    EXPECT_TRUE(s.outside().empty());
  }
}

}  // namespace
