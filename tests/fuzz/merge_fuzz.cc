// A whole run, in-process, over one or two arbitrary packets in a scratch
// directory, with the smallest master buffer and index the budget allows, or
// with far smaller ones, so that messages are given back, copied straight
// and quarantined from their source.
//
// Input: a flags byte, a budget byte, a little-endian 16-bit length of the
// first file, the first file, then the second file (when there is one).
//   bit 0     there is a second file
//   bit 1     AREAS.BBS lists TEST and ECHO
//   bit 2     the second file begins with the first file's 58-byte header
//   bits 3-5  name of the second file (see kSecondNames)
//   bit 6     the second file is the older one
// A budget byte of 0 runs the driver with the smallest master buffer and
// index the budget allows; any other value n with a master buffer of
// 128 * n bytes and an index of 1 + n % 5 entries.
//
// Checked: the run ends with exit code 0 (or 3, when a file of other
// software holds the name the group's .new needs) and leaves no descriptor open but
// its directory lock; every file left is either an input left as it was or
// a well-formed packet; the packets hold exactly the messages that the
// reference scan keeps from the inputs that are gone, and the quarantine
// packets exactly those it quarantines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "packets.h"
#include "platform/directory.h"
#include "run/driver.h"
#include "run/run.h"

namespace {

using fuzzkit::Fate;

const char* const kSecondNames[8] = {"00000002.PKT", "00000002.pkt", "00000001.pkt",  "00000002.kll",
                                     "00000001.new", "00000002.new", "LONGNAME9.PKT", "00000001.bad"};

std::string g_dir;

// The smallest master buffer and an index of 100 entries, so that loads of
// fuzz-sized inputs do fill up.
void grant_small_budget(ombra::testkit::FakeAllocator& allocator) {
  allocator.refuse = [master_granted = false](size_t size) mutable {
    constexpr size_t kSmallestMaster = 253952 + 32768;
    if (!master_granted) {
      if (size > kSmallestMaster) return true;
      if (size == kSmallestMaster) master_granted = true;
      return false;
    }
    return size != 32768 && size > 100 * 20;
  };
}

// A master buffer of 128 * budget bytes and an index of 1 + budget % 5
// entries, each granted at the first request.
void use_tiny_budget(ombra::BufferLimits& limits, uint8_t budget) {
  const uint32_t size = 128u * budget;
  limits.master_max = size;
  limits.master_floor = size;
  limits.master_slack = 0;
  // The merge relies on room for at least a message header behind the limit.
  limits.headroom = std::max<uint32_t>(size / 4, 64);
  limits.index_max = 1 + budget % 5;
  limits.index_min = limits.index_max;
}

bool is_quarantine_name(const std::string& name) {
  std::string u = fuzzkit::ascii_upper_copy(name);
  size_t dot = u.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = u.substr(dot + 1);
  return ext == "BAD" || (ext.size() == 3 && ext[0] == 'B' && isdigit(static_cast<unsigned char>(ext[1])) &&
                          isdigit(static_cast<unsigned char>(ext[2])));
}

// A file named BASE.new that the run neither brings back (a packet of more
// than 60 bytes) nor may replace (shorter than a header, or an empty packet)
// belongs to other software and keeps the group from being written.
bool blocks_new_name(const std::string& bytes) {
  return bytes.size() >= 58 && !(static_cast<unsigned char>(bytes[18]) == 2 && bytes[19] == 0);
}

void set_mtime(const std::string& path, time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzzkit::make_scratch_dir("merge");
  setenv("TZ", "UTC", 1);
  // The argument echo and the walker's failure line go to standard output.
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = input[0];
  const uint8_t budget = input[1];
  size_t len1 = static_cast<size_t>(input[2] | (input[3] << 8));
  const char* rest = reinterpret_cast<const char*>(input + 4);
  size_t left = size - 4;
  len1 = std::min(len1, left);

  struct Input {
    std::string name, bytes;
  };
  std::vector<Input> inputs;
  inputs.push_back({"00000001.PKT", std::string(rest, len1)});
  if (flags & 1) {
    std::string second(rest + len1, left - len1);
    if ((flags & 4) && inputs[0].bytes.size() >= 58) second = inputs[0].bytes.substr(0, 58) + second;
    inputs.push_back({kSecondNames[(flags >> 3) & 7], second});
  }

  fuzzkit::clear_dir(g_dir);
  for (size_t i = 0; i < inputs.size(); ++i) {
    fuzzkit::write_file(g_dir + "/" + inputs[i].name, inputs[i].bytes);
    bool older = (flags & 0x40) ? i == 1 : i == 0;
    set_mtime(g_dir + "/" + inputs[i].name, older ? 1700000000 : 1700000100);
  }
  std::set<uint32_t> listed;
  if (flags & 2) {
    fuzzkit::write_file(g_dir + "/AREAS.BBS", "areas of this node\r\nmsg/test TEST 2:5020/1\r\nmsg/echo ECHO\r\n");
    listed = {fuzzkit::reference_crc("TEST"), fuzzkit::reference_crc("ECHO")};
  }

  const std::set<int> fds_before = fuzzkit::open_fds();
  int exit_code = 0;
  bool creating_failed = false;
  {
    ombra::testkit::FakeConsole console;
    ombra::testkit::FakeClock clock;
    clock.now = 1000;
    ombra::testkit::FakeAllocator allocator;
    ombra::Directory dir;
    if (!dir.open(g_dir.c_str())) fuzzkit::fail("cannot open the scratch directory");
    ombra::Run run({console, clock, allocator, dir});
    if (budget == 0)
      grant_small_budget(allocator);
    else
      use_tiny_budget(run.buffers.limits, budget);
    char prog[] = "ombra";
    char* argv[] = {prog, nullptr};
    exit_code = ombra::run_ombra(run, 1, argv);
    creating_failed = console.text.find("Error creating 00000001.new\r\n") != std::string::npos;
    // What the run said is the first thing needed when it failed.
    if (exit_code != 0 && !creating_failed) std::fprintf(stderr, "%s", console.text.c_str());
  }
  // The run's directory holds its lock and lets it go with the run: no
  // descriptor of the run may stay open.
  for (int fd : fuzzkit::open_fds()) FUZZ_CHECK(fds_before.count(fd));
  const bool blocked = inputs.size() == 2 && inputs[1].name == "00000001.new" && blocks_new_name(inputs[1].bytes);
  FUZZ_CHECK(!creating_failed || blocked);
  FUZZ_CHECK(exit_code == (creating_failed ? 3 : 0));

  // Sort out what is left: inputs as they were, and packets.
  std::vector<bool> input_kept(inputs.size(), false);
  std::multiset<std::string> packet_messages, quarantined_messages;
  for (const std::string& name : fuzzkit::list_dir(g_dir)) {
    if (name == "AREAS.BBS" && (flags & 2)) continue;
    if (name == "ombra.lck") continue;
    std::string bytes;
    FUZZ_CHECK(fuzzkit::read_file(g_dir + "/" + name, &bytes));
    bool unchanged = false;
    for (size_t i = 0; i < inputs.size() && !unchanged; ++i) {
      if (!input_kept[i] && inputs[i].bytes == bytes) input_kept[i] = unchanged = true;
    }
    if (unchanged) continue;
    testlib::ParsedPacket p;
    std::string error;
    if (!testlib::parse_packet(bytes, &p, &error)) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
      fuzzkit::fail("a file left by the run is not a well-formed packet");
    }
    bool header_known = false;
    for (const Input& in : inputs) header_known = header_known || in.bytes.compare(0, 58, p.header) == 0;
    FUZZ_CHECK(header_known);
    auto& into = is_quarantine_name(name) ? quarantined_messages : packet_messages;
    for (const auto& m : p.messages) into.insert(m.bytes);
  }

  std::multiset<std::string> expect_kept, expect_quarantined;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (input_kept[i]) continue;
    const std::string& b = inputs[i].bytes;
    // Only a file of header and terminator or less may go without being
    // read; anything larger that went must have been a packet.
    if (b.size() <= 60) continue;
    FUZZ_CHECK(static_cast<unsigned char>(b[18]) == 2 && b[19] == 0);
    const auto* data = reinterpret_cast<const unsigned char*>(b.data());
    for (const fuzzkit::RefMessage& m : fuzzkit::reference_scan(data, b.size(), 58, listed)) {
      if (m.fate == Fate::kKept) expect_kept.insert(b.substr(m.offset, m.length));
      if (m.fate == Fate::kQuarantined) expect_quarantined.insert(b.substr(m.offset, m.length));
    }
  }
  FUZZ_CHECK(packet_messages == expect_kept);
  FUZZ_CHECK(quarantined_messages == expect_quarantined);
  return 0;
}
