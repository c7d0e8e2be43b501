// The run's records live in a state directory no remote can write, and know
// files by their bytes: what a remote plants in the inbound is never read as
// a record and never makes the run delete anything, and exactly once holds
// across another device number, a reused inode and a planted ombra.d.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bundle/unpack_record.h"
#include "common/crc32.h"
#include "corpus.h"
#include "packet/progress_record.h"
#include "packets.h"
#include "text.h"

namespace {

using testlib::ends_with;
using testlib::TempDir;

const crash::Corpus& corpus() {
  static const crash::Corpus c = crash::make_bundled_corpus(21);
  return c;
}

// The call at which a run of the spool as `dir` holds it deletes its first
// consumed source: its record counts sources then.
long first_deletion(const TempDir& dir, const std::vector<std::string>& args = corpus().args) {
  TempDir copy, scratch;
  crash::copy_dir(dir, copy);
  crash::run_tool(copy.path(), {"OMBRA_FAULT_TRACE=" + scratch.file("trace")}, args);
  for (const crash::Call& c : crash::read_trace(scratch.file("trace")))
    if (c.op == "unlink" && ends_with(c.name, ".kll")) return c.number;
  return 0;
}

std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A file outside the inbound that a forged record names, by a path that
// climbs out of it and by its absolute path.
struct Outside {
  TempDir dir;
  Outside() { dir.write("x", "a file of the node's, outside the inbound\n"); }
  std::string up_from(const TempDir& inbound) const {
    (void)inbound;
    return "../" + file_name(dir.path()) + "/x";
  }
  bool untouched() const { return dir.exists("x") && dir.read("x") == "a file of the node's, outside the inbound\n"; }
};

struct Planting {
  const char* what;
  // Plants its files in the inbound; `planted` gets the names whose bytes
  // must stay as they are.
  std::function<void(const TempDir& inbound, const Outside& outside, std::vector<std::string>& planted)> plant;
  const char* state;  // the state directory the run is to use
};

std::string a_packet_of(const TempDir& dir) {
  for (const std::string& name : dir.list())
    if (ends_with(name, ".PKT")) return name;
  return "";
}

const Planting kPlantings[] = {
    {"another program's file under every group's record name",
     [](const TempDir& d, const Outside&, std::vector<std::string>& planted) {
       for (const crash::CorpusFile& f : corpus().files) {
         if (!ends_with(f.name, ".PKT")) continue;
         const std::string name = f.name.substr(0, f.name.rfind('.')) + ".jnl";
         d.write(name, "journal of another program\n");
         planted.push_back(name);
       }
     },
     "ombra.d"},
    {"an unpack record naming paths out of the inbound and a real packet",
     [](const TempDir& d, const Outside& o, std::vector<std::string>& planted) {
       ombra::UnpackRecord forged;
       for (const std::string& name : d.list())
         if (!ends_with(name, ".PKT") && name != "AREAS.BBS") {
           const std::string bytes = d.read(name);
           forged.bundles.push_back({name,
                                     bytes.size(),
                                     ombra::crc32_update(ombra::kCrcStart, bytes.data(), bytes.size()),
                                     false,
                                     {o.up_from(d), o.dir.file("x"), a_packet_of(d)}});
         }
       d.write(ombra::kUnpackRecordName, ombra::encode_record(forged));
       planted.push_back(ombra::kUnpackRecordName);
     },
     "ombra.d"},
    {"a regular file as ombra.d",
     [](const TempDir& d, const Outside&, std::vector<std::string>& planted) {
       d.write("ombra.d", "not a directory\n");
       planted.push_back("ombra.d");
     },
     "ombra.d.1"},
    {"a link to a directory elsewhere as ombra.d",
     [](const TempDir& d, const Outside& o, std::vector<std::string>&) {
       ASSERT_EQ(::symlink(o.dir.path().c_str(), d.file("ombra.d").c_str()), 0);
     },
     "ombra.d.1"},
    {"a directory others may write as ombra.d, and ombra.d.1 a file",
     [](const TempDir& d, const Outside&, std::vector<std::string>& planted) {
       ASSERT_EQ(::mkdir(d.file("ombra.d").c_str(), 0700), 0);
       ASSERT_EQ(::chmod(d.file("ombra.d").c_str(), 0777), 0);
       d.write("ombra.d.1", "not a directory either\n");
       planted.push_back("ombra.d.1");
     },
     "ombra.d.2"},
};

class Planted : public ::testing::TestWithParam<Planting> {};

// Planted, killed as the first consumed source is deleted, then run to the
// end: nothing planted is touched, nothing outside goes, no message is lost
// or repeated.
TEST_P(Planted, NeitherReadNorObeyedAndExactlyOnceHolds) {
  TempDir dir;
  Outside outside;
  crash::write_corpus(corpus(), dir);
  std::vector<std::string> planted;
  GetParam().plant(dir, outside, planted);
  std::vector<std::string> bytes;
  for (const std::string& name : planted) bytes.push_back(dir.read(name));
  const long point = first_deletion(dir);
  ASSERT_GT(point, 0);
  ASSERT_EQ(crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(point)}, corpus().args).signal,
            SIGKILL);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file(GetParam().state).c_str(), &st), 0) << "the record was not kept in " << GetParam().state;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const testlib::RunResult r = crash::run_tool(dir.path(), {}, corpus().args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("does not match"), std::string::npos) << r.err;
  EXPECT_TRUE(outside.untouched());
  for (size_t i = 0; i < planted.size(); ++i) {
    EXPECT_EQ(dir.read(planted[i]), bytes[i]) << planted[i];
    std::remove(dir.file(planted[i]).c_str());
  }
  std::filesystem::remove_all(dir.file("ombra.d"));  // the link or the open directory planted
  const crash::Survey s = crash::survey(corpus(), dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.duplicated_messages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Planted, ::testing::ValuesIn(kPlantings),
                         [](const ::testing::TestParamInfo<Planting>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// --state=DIR keeps the records outside the inbound, under a directory of
// the inbound's own, and a crash state is recovered from there: after a
// kill, and after a power loss, which takes that directory with its records
// unless its entry was synced before any source went. The fault library
// follows a state directory named by a relative path.
TEST(NamedState, RecordsOutsideTheInboundRecoverExactlyOnce) {
  struct Case {
    const char* what;
    const char* power_loss;  // the fault setting, or none
    bool relative;           // DIR named from the inbound
  } cases[] = {
      {"a kill", nullptr, false},
      {"a power loss", "OMBRA_FAULT_POWER_LOSS=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, state;
    crash::write_corpus(corpus(), dir);
    std::vector<std::string> args(corpus().args);
    args.push_back("--state=" + (c.relative ? "../" + file_name(state.path()) : state.path()));
    const long point = first_deletion(dir, args);
    ASSERT_GT(point, 0);
    std::vector<std::string> faults{"OMBRA_FAULT_KILL_AT=" + std::to_string(point)};
    if (c.power_loss) faults.push_back(c.power_loss);
    ASSERT_EQ(crash::run_tool(dir.path(), faults, args).signal, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ombra.d")));
    std::string key;
    for (const auto& e : std::filesystem::directory_iterator(state.path())) key = e.path().filename().string();
    EXPECT_EQ(key.rfind("%2F", 0), 0u) << key;
    EXPECT_FALSE(key.empty() || std::filesystem::is_empty(state.file(key)));
    const testlib::RunResult r = crash::run_tool(dir.path(), {}, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(state.path())) << "the inbound's directory stayed";
    const crash::Survey s = crash::survey(corpus(), dir);
    EXPECT_TRUE(s.problems.empty()) << s.summary();
    EXPECT_EQ(s.duplicated_messages, 0u);
  }
}

// A copy of `packet` with one letter of the text of each message of
// `messages` changed: the same size, other bytes. The new messages go into
// `changed`.
std::string with_letters_changed(std::string packet, const std::vector<std::string>& messages,
                                 std::vector<std::string>* changed) {
  for (const std::string& m : messages) {
    const size_t at = packet.find(m);
    if (at == std::string::npos) continue;
    std::string other = m;
    for (size_t i = other.size() - 2; i > 0; --i)
      if (isalpha(static_cast<unsigned char>(other[i]))) {
        other[i] ^= 0x20;
        break;
      }
    packet.replace(at, m.size(), other);
    changed->push_back(other);
  }
  return packet;
}

// After a crash a new packet takes a consumed source's name, its size and,
// where the file system hands it out again at once, its freed inode: it
// holds other bytes, and recovery must not delete it unread.
TEST(InodeReuse, NewPacketUnderAConsumedSourcesNameIsMerged) {
  static const crash::Corpus plain = crash::make_corpus(22);
  TempDir dir;
  crash::write_corpus(plain, dir);
  const long point = first_deletion(dir, plain.args);
  ASSERT_GT(point, 0);
  ASSERT_EQ(crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(point)}, plain.args).signal, SIGKILL);
  // A source the record counts wholly in is deleted, as the killed run was
  // about to, and its name is free again.
  std::string deleted;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("ombra.d"))) {
    ombra::ProgressState state;
    if (ombra::read_record(dir.read("ombra.d/" + e.path().filename().string()), &state) != ombra::RecordReading::kRead)
      continue;
    for (const ombra::RecordedSource& src : state.sources)
      if (src.not_in == src.size && ends_with(src.name, ".kll") && dir.exists(src.name)) deleted = src.name;
  }
  ASSERT_FALSE(deleted.empty()) << "no source wholly in";
  struct stat before {};
  ASSERT_EQ(::stat(dir.file(deleted).c_str(), &before), 0);
  ASSERT_EQ(std::remove(dir.file(deleted).c_str()), 0);
  const std::string base = deleted.substr(0, deleted.size() - 4);
  std::string original;
  for (const crash::CorpusFile& f : plain.files)
    if (f.name == base + ".PKT") original = f.data;
  ASSERT_FALSE(original.empty()) << base;
  crash::Corpus expected = plain;
  std::vector<std::string> kept, quarantined;
  std::string arrived = with_letters_changed(original, plain.kept, &kept);
  arrived = with_letters_changed(arrived, plain.quarantined, &quarantined);
  ASSERT_EQ(arrived.size(), original.size());
  ASSERT_NE(arrived, original);
  expected.kept.insert(expected.kept.end(), kept.begin(), kept.end());
  expected.quarantined.insert(expected.quarantined.end(), quarantined.begin(), quarantined.end());
  dir.write(base + ".PKT", arrived);
  struct stat after {};
  ASSERT_EQ(::stat(dir.file(base + ".PKT").c_str(), &after), 0);
  std::cout << "the new packet " << (after.st_ino == before.st_ino ? "took" : "did not take") << " the freed inode\n";
  const testlib::RunResult r = crash::run_tool(dir.path(), {}, plain.args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const crash::Survey s = crash::survey(expected, dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.duplicated_messages, 0u);
}

// The output of a shell command, and whether it succeeded.
bool shell(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int status = ::pclose(p);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (out) *out = text;
  return status == 0;
}

// A file system in an image on a loop device, mounted over a directory;
// unmounted and detached when it goes.
class LoopMount {
 public:
  explicit LoopMount(const std::string& image, std::string type = "ext4") : image_(image), type_(std::move(type)) {}
  ~LoopMount() { detach(); }
  // Attaches the image to the first free loop device and mounts it on `at`;
  // the reason when it cannot.
  std::string attach(const std::string& at) {
    if (!shell("losetup --find --show " + image_, &device_)) return "losetup: " + device_;
    std::string out;
    if (!shell("mount -t " + type_ + " " + device_ + " " + at, &out)) {
      shell("losetup -d " + device_);
      device_.clear();
      return "mount: " + out;
    }
    at_ = at;
    return "";
  }
  // False when the file system could not be unmounted: a second mount of
  // the same image would then see it half written.
  bool detach() {
    bool unmounted = true;
    if (!at_.empty()) {
      unmounted = false;
      for (int tries = 0; tries < 50 && !unmounted; ++tries) {
        unmounted = shell("umount " + at_);
        if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // btrfs remembers which device held a file system: the clones of one
    // share its id, and a stale entry could send a later mount to a device
    // that now holds another image.
    if (!device_.empty() && type_ == "btrfs") shell("btrfs device scan --forget " + device_);
    if (!device_.empty()) shell("losetup -d " + device_);
    at_.clear();
    device_.clear();
    return unmounted;
  }
  // Unmounts the file system and keeps the loop device, so that the image
  // attached again gets another number.
  bool unmount() {
    bool unmounted = at_.empty();
    for (int tries = 0; tries < 50 && !unmounted; ++tries) {
      unmounted = shell("umount " + at_);
      if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    at_.clear();
    return unmounted;
  }
  const std::string& device() const { return device_; }

 private:
  std::string image_, type_, device_, at_;
};

// What became of one crash state recovered on another loop device.
struct Elsewhere {
  std::string skip;  // why it could not be tried
  bool killed = false, renumbered = false;
  int exit_code = -1;
  std::string err;
  crash::Survey survey;
};

// The spool on an ext4 image, killed at `point` on one loop device,
// unmounted, and recovered on another (as after a reboot that numbers a USB
// disk, an LVM volume or a container's overlay anew).
Elsewhere kill_and_recover_elsewhere(const std::string& base_image, long point) {
  Elsewhere e;
  TempDir work, mnt;
  const std::string image = work.file("inbound.img");
  std::string out;
  if (!shell("cp --sparse=always " + base_image + " " + image, &out)) {
    e.skip = "no copy of the image: " + out;
    return e;
  }
  LoopMount first(image);
  if (std::string why = first.attach(mnt.path()); !why.empty()) {
    e.skip = "loop devices are unavailable: " + why;
    return e;
  }
  ::rmdir(mnt.file("lost+found").c_str());  // the inbound holds the spool alone
  crash::write_corpus(corpus(), mnt);
  e.killed =
      crash::run_tool(mnt.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(point)}, corpus().args).signal == SIGKILL;
  struct stat killed_on {};
  ::stat(mnt.path().c_str(), &killed_on);
  if (!first.unmount()) {
    e.skip = "the file system could not be unmounted";
    return e;
  }
  // Attached again while its first device still holds it: another number.
  LoopMount second(image);
  if (std::string why = second.attach(mnt.path()); !why.empty()) {
    e.skip = "loop devices are unavailable: " + why;
    return e;
  }
  first.detach();
  struct stat recovered_on {};
  ::stat(mnt.path().c_str(), &recovered_on);
  e.renumbered = recovered_on.st_dev != killed_on.st_dev;
  const testlib::RunResult r = crash::run_tool(mnt.path(), {}, corpus().args);
  e.exit_code = r.exit_code;
  e.err = r.err;
  e.survey = crash::survey(corpus(), mnt);
  second.detach();
  return e;
}

// The same crash states, killed on one device number and recovered on
// another, at calls spread over the run (the first deletion among them; every
// fourth call with OMBRA_CRASH_LONG=1), one after another: each is
// recovered exactly once.
TEST(Crash, KilledRunRecoveredOnAnotherDeviceLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root; this test runs as another user";
  TempDir work, spool, scratch;
  const std::string image = work.file("base.img");
  std::string out;
  if (!shell("truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image, &out))
    GTEST_SKIP() << "no ext4 image could be made (mkfs.ext4): " << out;
  crash::write_corpus(corpus(), spool);
  crash::run_tool(spool.path(), {"OMBRA_FAULT_TRACE=" + scratch.file("trace")}, corpus().args);
  const std::vector<crash::Call> calls = crash::read_trace(scratch.file("trace"));
  const char* v = std::getenv("OMBRA_CRASH_LONG");
  std::vector<long> points = crash::spread_points(calls, v && *v && *v != '0' ? calls.size() / 4 : 8, 1);
  points.push_back(first_deletion(spool));
  size_t killed = 0, with_duplicates = 0, duplicated = 0, lost = 0;
  for (long point : points) {
    const Elsewhere e = kill_and_recover_elsewhere(image, point);
    if (!e.skip.empty()) GTEST_SKIP() << e.skip;
    killed += e.killed;
    with_duplicates += e.survey.duplicated_messages > 0;
    duplicated += e.survey.duplicated_messages;
    lost += e.survey.problems.size();
    EXPECT_TRUE(e.killed) << "kill point " << point << " was never reached";
    EXPECT_TRUE(e.renumbered) << "the file system kept its device number";
    EXPECT_EQ(e.exit_code, 0) << e.err;
    EXPECT_EQ(e.err.find("does not match"), std::string::npos) << "kill at " << point << ":\n" << e.err;
    EXPECT_TRUE(e.survey.problems.empty()) << "kill at " << point << ":\n" << e.survey.summary();
    EXPECT_EQ(e.survey.duplicated_messages, 0u) << "kill at " << point;
  }
  std::cout << "kill, recovered on another loop device: " << points.size() << " kill points, " << killed << " killed; "
            << with_duplicates << " ended with duplicates: " << duplicated << " messages; " << lost << " problems\n";
}

// Power loss on btrfs: the inbound is a btrfs in an image that lives on a
// btrfs of its own, and while the run works the image is cloned (a reflink
// copy, which takes every write the loop device completed and none after)
// at random moments. Each clone is a state a power loss could leave; mounted,
// it replays btrfs's log (which gives renamed files the time of the mount as
// their change time), and a run completes it: no message lost or repeated.
TEST(Crash, PowerLossOnBtrfsReplayedLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root; this test runs as another user";
  std::string out;
  if (!shell("command -v mkfs.btrfs", &out)) GTEST_SKIP() << "no mkfs.btrfs (btrfs-progs) to make the file systems";
  TempDir work, host_mnt;
  const std::string host_image = work.file("host.img");
  if (!shell("truncate -s 4G " + host_image + " && mkfs.btrfs -q -f " + host_image, &out))
    GTEST_SKIP() << "no btrfs image could be made: " << out;
  LoopMount host(host_image, "btrfs");
  if (std::string why = host.attach(host_mnt.path()); !why.empty())
    GTEST_SKIP() << "no btrfs on a loop device: " << why;
  const char* v = std::getenv("OMBRA_CRASH_LONG");
  const int rounds = v && *v && *v != '0' ? 12 : 1;
  size_t states = 0, with_duplicates = 0, duplicated = 0, lost = 0, replayed = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string guest = host_mnt.file("guest.img");
    ASSERT_TRUE(shell("truncate -s 256M " + guest + " && mkfs.btrfs -q -f " + guest, &out)) << out;
    TempDir mnt, console;
    std::vector<std::string> clones;
    {
      LoopMount inbound(guest, "btrfs");
      ASSERT_EQ(inbound.attach(mnt.path()), "");
      crash::write_corpus(corpus(), mnt);
      ASSERT_TRUE(shell("sync -f " + mnt.path(), &out)) << out;  // the spool itself is on the disk
      std::atomic<bool> done{false};
      std::thread cloner([&] {
        std::mt19937 random(static_cast<uint32_t>(round) * 7919u + 1);
        while (!done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3 + random() % 30));
          const std::string clone = host_mnt.file("state" + std::to_string(clones.size()) + ".img");
          if (shell("cp --reflink=always " + guest + " " + clone)) clones.push_back(clone);
        }
      });
      crash::BackgroundRun run(mnt.path(), {}, console.file("console"), corpus().args);
      const int code = run.wait_exit();
      done = true;
      cloner.join();
      EXPECT_EQ(code, 0) << console.read("console");
    }
    for (const std::string& clone : clones) {
      TempDir state_mnt;
      LoopMount state(clone, "btrfs");
      if (std::string why = state.attach(state_mnt.path()); !why.empty()) {
        ADD_FAILURE() << "a power-loss state did not mount: " << why;
        continue;
      }
      ++states;
      std::string kernel;
      shell("dmesg | tail -n 5", &kernel);
      replayed += kernel.find("replay") != std::string::npos;
      const testlib::RunResult r = crash::run_tool(state_mnt.path(), {}, corpus().args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const crash::Survey s = crash::survey(corpus(), state_mnt, false, true);
      with_duplicates += s.duplicated_messages > 0;
      duplicated += s.duplicated_messages;
      lost += s.problems.size();
      EXPECT_TRUE(s.problems.empty()) << clone << ":\n" << s.summary();
      EXPECT_EQ(s.duplicated_messages, 0u) << clone;
      state.detach();
      std::remove(clone.c_str());
    }
    std::remove(guest.c_str());
  }
  std::cout << "power loss on btrfs, image cloned while the run works: " << states << " states replayed (" << replayed
            << " with a log replay in the kernel's last lines); " << with_duplicates
            << " ended with duplicates: " << duplicated << " messages; " << lost << " problems\n";
}

}  // namespace
