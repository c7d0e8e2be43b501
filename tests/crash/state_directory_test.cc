// The run's records live in a state directory no remote can write, and know
// files by their bytes: what a remote plants in the inbound is never read as
// a record and never makes the run delete anything, and exactly once holds
// across another device number, a reused inode and a planted ombra.d.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bundle/unpack_record.h"
#include "common/crc32.h"
#include "corpus.h"
#include "packet/progress_record.h"
#include "packets.h"

namespace {

using testlib::TempDir;

const crash::Corpus& corpus() {
  static const crash::Corpus c = crash::make_bundled_corpus(21);
  return c;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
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
// the inbound's own, and a crash state is recovered from there.
TEST(NamedState, RecordsOutsideTheInboundRecoverExactlyOnce) {
  TempDir dir, state;
  crash::write_corpus(corpus(), dir);
  const long point = first_deletion(dir);
  ASSERT_GT(point, 0);
  std::vector<std::string> args(corpus().args);
  args.push_back("--state=" + state.path());
  ASSERT_EQ(crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(point)}, args).signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ombra.d")));
  std::string key;
  for (const auto& e : std::filesystem::directory_iterator(state.path())) key = e.path().filename().string();
  EXPECT_EQ(key.rfind("%2F", 0), 0u) << key;
  EXPECT_FALSE(std::filesystem::is_empty(state.file(key)));
  const testlib::RunResult r = crash::run_tool(dir.path(), {}, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(state.path())) << "the inbound's directory stayed";
  const crash::Survey s = crash::survey(corpus(), dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.duplicated_messages, 0u);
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
  explicit LoopMount(const std::string& image) : image_(image) {}
  ~LoopMount() { detach(); }
  // Attaches the image to the first free loop device and mounts it on `at`;
  // the reason when it cannot.
  std::string attach(const std::string& at) {
    if (!shell("losetup --find --show " + image_, &device_)) return "losetup: " + device_;
    std::string out;
    if (!shell("mount -t ext4 " + device_ + " " + at, &out)) {
      shell("losetup -d " + device_);
      device_.clear();
      return "mount: " + out;
    }
    at_ = at;
    return "";
  }
  void detach() {
    if (!at_.empty()) shell("umount " + at_);
    if (!device_.empty()) shell("losetup -d " + device_);
    at_.clear();
    device_.clear();
  }
  const std::string& device() const { return device_; }

 private:
  std::string image_, device_, at_;
};

// A reboot, a new USB port or another LVM layout numbers the disk anew: the
// same crash state, unmounted and mounted again from another loop device,
// is recovered exactly once.
TEST(AnotherDevice, SameCrashStateRecoveredExactlyOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root; this test runs as another user";
  TempDir work, mnt;
  const std::string image = work.file("inbound.img"), filler = work.file("filler.img");
  std::string out;
  if (!shell("truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image + " && truncate -s 1M " + filler, &out))
    GTEST_SKIP() << "no ext4 image could be made: " << out;
  LoopMount first(image);
  if (std::string why = first.attach(mnt.path()); !why.empty()) GTEST_SKIP() << "loop devices are unavailable: " << why;
  ::rmdir(mnt.file("lost+found").c_str());  // the inbound holds the spool alone
  crash::write_corpus(corpus(), mnt);
  const long point = first_deletion(mnt);
  ASSERT_GT(point, 0);
  ASSERT_EQ(crash::run_tool(mnt.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(point)}, corpus().args).signal,
            SIGKILL);
  struct stat killed_on {};
  ASSERT_EQ(::stat(mnt.path().c_str(), &killed_on), 0);
  const std::string first_device = first.device();
  first.detach();
  // The number the image had goes to another file first.
  LoopMount taker(filler);
  std::string taken;
  ASSERT_TRUE(shell("losetup --find --show " + filler, &taken)) << taken;
  LoopMount second(image);
  if (std::string why = second.attach(mnt.path()); !why.empty()) {
    shell("losetup -d " + taken);
    GTEST_SKIP() << "loop devices are unavailable: " << why;
  }
  struct stat recovered_on {};
  ASSERT_EQ(::stat(mnt.path().c_str(), &recovered_on), 0);
  EXPECT_NE(second.device(), first_device);
  EXPECT_NE(recovered_on.st_dev, killed_on.st_dev) << "the file system kept its device number";
  const testlib::RunResult r = crash::run_tool(mnt.path(), {}, corpus().args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("does not match"), std::string::npos) << r.err;
  const crash::Survey s = crash::survey(corpus(), mnt);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.duplicated_messages, 0u);
  std::cout << "killed on " << first_device << ", recovered on " << second.device() << ": " << s.duplicated_messages
            << " duplicated, " << s.problems.size() << " problems\n";
  second.detach();
  shell("losetup -d " + taken);
}

}  // namespace
