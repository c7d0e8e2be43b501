// The faulting file system loses at a power failure what a disk loses, no
// more and no less, and fails what it is told to: the in-process fault
// tables are only as strong as these faults.
#include "fault_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "files.h"
#include "param_name.h"

namespace ombra::testkit {
namespace {

using PowerLoss = FaultFileSystem::PowerLoss;

// A directory the fake works in, its descriptor opened through the fake.
struct Disk {
  Disk() : fs(tmp.path()) { dir = fs.open_at(AT_FDCWD, tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  ~Disk() { fs.close(dir); }
  int create(const char* name, const std::string& bytes) {
    const int fd = fs.open_at(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(fs.write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  }
  void put(const char* name, const std::string& bytes) {
    const int fd = create(name, bytes);
    EXPECT_EQ(fs.fsync(fd), 0);
    fs.close(fd);
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& name : tmp.list()) out[name] = tmp.read(name);
    return out;
  }
  testlib::TempDir tmp;
  FaultFileSystem fs;
  int dir = -1;
};

struct LossCase {
  const char* what;
  PowerLoss kept;
  std::function<void(Disk&)> steps;
  std::map<std::string, std::string> left;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.what; }

class PowerFailure : public ::testing::TestWithParam<LossCase> {};

TEST_P(PowerFailure, LeavesWhatWasSynced) {
  const LossCase& c = GetParam();
  Disk d;
  c.steps(d);
  d.fs.lose_power(c.kept);
  EXPECT_EQ(d.files(), c.left);
  EXPECT_TRUE(d.fs.dead());
}

// "a" is on the disk, its entry too.
void durable_a(Disk& d) {
  d.put("a", "hello");
  ASSERT_EQ(d.fs.fsync(d.dir), 0);
}

// Then written to and cut, neither synced.
void a_changed(Disk& d) {
  durable_a(d);
  const int fd = d.fs.open_at(d.dir, "a", O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(d.fs.pwrite(fd, " world", 6, 5), 6);
  ASSERT_EQ(d.fs.pwrite(fd, "J", 1, 0), 1);
  ASSERT_EQ(d.fs.truncate(fd, 2), 0);
  d.fs.close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerFailure,
    ::testing::Values(
        LossCase{"a file synced but not its entry goes", PowerLoss::kNothing, [](Disk& d) { d.put("a", "x"); }, {}},
        LossCase{"a file and its entry synced stay", PowerLoss::kNothing, durable_a, {{"a", "hello"}}},
        LossCase{"writes and cuts since the sync are undone", PowerLoss::kNothing, a_changed, {{"a", "hello"}}},
        LossCase{"written data kept, the cut undone", PowerLoss::kWrittenData, a_changed, {{"a", "Jello world"}}},
        LossCase{"an unsynced unlink is undone",
                 PowerLoss::kNothing,
                 [](Disk& d) {
                   durable_a(d);
                   ASSERT_EQ(d.fs.unlink_at(d.dir, "a", 0), 0);
                 },
                 {{"a", "hello"}}},
        LossCase{"an unsynced unlink stays on an unordered directory",
                 PowerLoss::kUnorderedDirectory,
                 [](Disk& d) {
                   durable_a(d);
                   ASSERT_EQ(d.fs.unlink_at(d.dir, "a", 0), 0);
                 },
                 {}},
        LossCase{"an unsynced rename over a file is undone",
                 PowerLoss::kNothing,
                 [](Disk& d) {
                   durable_a(d);
                   d.put("b", "other");
                   ASSERT_EQ(d.fs.fsync(d.dir), 0);
                   ASSERT_EQ(d.fs.rename_at(d.dir, "a", d.dir, "b"), 0);
                 },
                 {{"a", "hello"}, {"b", "other"}}},
        LossCase{"a rename synced stays",
                 PowerLoss::kNothing,
                 [](Disk& d) {
                   durable_a(d);
                   ASSERT_EQ(d.fs.rename_at2(d.dir, "a", d.dir, "c", 1u), 0);
                   ASSERT_EQ(d.fs.fsync(d.dir), 0);
                 },
                 {{"c", "hello"}}},
        LossCase{"an unnamed file linked without a directory sync goes",
                 PowerLoss::kNothing,
                 [](Disk& d) {
                   const int fd = d.fs.open_at(d.dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
                   ASSERT_GE(fd, 0);
                   ASSERT_EQ(d.fs.write(fd, "q", 1), 1);
                   ASSERT_EQ(d.fs.fsync(fd), 0);
                   const std::string proc = "/proc/self/fd/" + std::to_string(fd);
                   ASSERT_EQ(d.fs.link_at(AT_FDCWD, proc.c_str(), d.dir, "q", AT_SYMLINK_FOLLOW), 0);
                   d.fs.close(fd);
                 },
                 {}}),
    [](const auto& info) { return testlib::readable_name(info.param.what); });

// A write-back that failed is told once: the data since the last good sync
// is gone (zeros up to the size), and the next sync succeeds; a sticky
// failure fails every sync from the Nth on.
TEST(SyncFailure, OnceLosesTheDataAndStickyKeepsFailing) {
  for (FaultFileSystem::Mode mode : {FaultFileSystem::Mode::kOnce, FaultFileSystem::Mode::kFromNth}) {
    Disk d;
    d.fs.fail({"fsync", 2, EIO, "a", mode});
    const int fd = d.create("a", "head");
    ASSERT_EQ(d.fs.fsync(fd), 0);
    ASSERT_EQ(d.fs.write(fd, "tail", 4), 4);
    EXPECT_EQ(d.fs.fdatasync(fd), -1);
    EXPECT_EQ(errno, EIO);
    if (mode == FaultFileSystem::Mode::kOnce) {
      EXPECT_EQ(d.tmp.read("a"), std::string("head") + std::string(4, '\0'));
      EXPECT_EQ(d.fs.fsync(fd), 0);
    } else {
      EXPECT_EQ(d.tmp.read("a"), "headtail");
      EXPECT_EQ(d.fs.fsync(fd), -1);
    }
    d.fs.close(fd);
  }
}

// A full disk fails writes from the Nth until a cut shrinks the file; the
// other calls fail from the Nth on, on the names given.
TEST(CallFailure, FailsTheNthCallOnTheNamesGiven) {
  Disk d;
  d.fs.fail({"write", 2, ENOSPC, ".new"});
  d.fs.fail({"create", 1, EROFS, ".bad"});
  const int other = d.create("x.pkt", "1");
  const int fd = d.create("x.new", "1");
  EXPECT_EQ(d.fs.write(fd, "2", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(d.fs.write(fd, "3", 1), -1);
  EXPECT_EQ(d.fs.write(other, "2", 1), 1);
  ASSERT_EQ(d.fs.truncate(fd, 0), 0);
  EXPECT_EQ(d.fs.write(fd, "4", 1), 1);
  EXPECT_EQ(d.fs.open_at(d.dir, "q.BAD", O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  d.fs.close(fd);
  d.fs.close(other);
}

// Refusals answer as the file systems that refuse: no renameat2, no
// unnamed files, no links, no threads.
TEST(Refusals, AnswerAsTheFileSystemsThatRefuse) {
  Disk d;
  d.put("a", "x");
  d.fs.refuse_renameat2();
  d.fs.refuse_unnamed_files();
  d.fs.refuse_links(EPERM);
  d.fs.refuse_threads();
  EXPECT_EQ(d.fs.rename_at2(d.dir, "a", d.dir, "b", 1u), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(d.fs.open_at(d.dir, ".", O_WRONLY | O_TMPFILE, 0644), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(d.fs.link_at(d.dir, "a", d.dir, "b", 0), -1);
  EXPECT_EQ(errno, EPERM);
  std::thread t;
  EXPECT_FALSE(d.fs.start_thread(t, [] {}));
  EXPECT_EQ(d.files(), (std::map<std::string, std::string>{{"a", "x"}}));
}

// A kill at call N: that call and every later one fail, and nothing of
// them reaches the disk; the trace names every call up to it.
TEST(Kill, NothingFromTheKilledCallOnReachesTheDisk) {
  Disk d;
  d.fs.kill_at(d.fs.counted() + 3);
  const int fd = d.create("a", "x");  // open, write
  EXPECT_EQ(d.fs.fsync(fd), -1);      // the third: killed
  EXPECT_EQ(d.fs.unlink_at(d.dir, "a", 0), -1);
  EXPECT_EQ(d.fs.open_at(d.dir, "b", O_WRONLY | O_CREAT, 0644), -1);
  d.fs.close(fd);
  EXPECT_TRUE(d.fs.dead());
  EXPECT_EQ(d.files(), (std::map<std::string, std::string>{{"a", "x"}}));
  EXPECT_EQ(d.fs.trace(), "1 open .\n2 open a O_CREAT\n3 write a\n4 fsync a\n");
}

}  // namespace
}  // namespace ombra::testkit
