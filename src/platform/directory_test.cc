#include "platform/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "scoped_time_zone.h"

namespace ombra {
namespace {

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d.open(tmp.path().c_str())); }
  // Lists the directory so that the name table sees what the test made.
  void relist() {
    std::vector<DirListing> entries;
    ASSERT_TRUE(d.list(entries));
  }
  testlib::TempDir tmp;
  Directory d;
};

TEST_F(DirectoryTest, ResolvePrefersExactSpellingElseLowestByteOrder) {
  for (const char* n : {"abc.pkt", "Abc.Pkt", "ABC.PKT"}) tmp.write(n, n);
  relist();
  EXPECT_EQ(d.resolve("ABC.PKT"), "ABC.PKT");
  EXPECT_EQ(d.resolve("abc.pkt"), "abc.pkt");
  EXPECT_EQ(d.resolve("aBc.pKt"), "ABC.PKT");
  EXPECT_EQ(d.resolve("ABC.NEW"), std::nullopt);
  ASSERT_TRUE(d.remove("ABC.PKT"));
  EXPECT_FALSE(tmp.exists("ABC.PKT"));
  EXPECT_EQ(d.resolve("ABC.PKT"), "Abc.Pkt");
}

TEST_F(DirectoryTest, ListMarksOnlyRegularFiles) {
  tmp.write("file.pkt", "x");
  ASSERT_EQ(::mkdir(tmp.file("dir.pkt").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("file.pkt", tmp.file("link.pkt").c_str()), 0);
  std::vector<DirListing> entries;
  ASSERT_TRUE(d.list(entries));
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.regular, e.name == "file.pkt") << e.name;
  // Every kind of entry still takes its name.
  EXPECT_TRUE(d.exists("DIR.PKT"));
  EXPECT_TRUE(d.exists("LINK.PKT"));
}

TEST_F(DirectoryTest, OpenReadOpensRegularFilesOnly) {
  tmp.write("a.pkt", "data");
  ASSERT_EQ(::mkdir(tmp.file("d.pkt").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("a.pkt", tmp.file("l.pkt").c_str()), 0);
  relist();
  int fd = d.open_read("A.PKT");
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(d.open_read("D.PKT"), -1);
  EXPECT_EQ(d.open_read("L.PKT"), -1);
  char head[16];
  EXPECT_EQ(d.read_head("A.PKT", head, sizeof head), 4);
  EXPECT_EQ(d.read_head("L.PKT", head, sizeof head), -1);
}

TEST_F(DirectoryTest, RenameFindsTheSourceIgnoringCaseAndSpellsTheTargetAsGiven) {
  tmp.write("abcd0001.new", "merged");
  relist();
  ASSERT_TRUE(d.rename("ABCD0001.NEW", "ABCD0001.PKT"));
  EXPECT_EQ(tmp.list(), std::vector<std::string>{"ABCD0001.PKT"});
  EXPECT_EQ(d.resolve("abcd0001.pkt"), "ABCD0001.PKT");
  EXPECT_FALSE(d.exists("ABCD0001.NEW"));
}

TEST_F(DirectoryTest, RenameNeverReplacesAnEntryEqualIgnoringCase) {
  tmp.write("a.new", "new");
  tmp.write("a.pkt", "old");
  ASSERT_EQ(::mkdir(tmp.file("b.pkt").c_str(), 0777), 0);
  relist();
  errno = 0;
  EXPECT_FALSE(d.rename("A.NEW", "A.PKT"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(d.rename("A.NEW", "B.PKT"));
  EXPECT_EQ(tmp.read("a.new"), "new");
  EXPECT_EQ(tmp.read("a.pkt"), "old");
  EXPECT_EQ(tmp.list(), (std::vector<std::string>{"a.new", "a.pkt", "b.pkt"}));
}

TEST_F(DirectoryTest, RenameRefusesATargetMadeBehindItsBack) {
  // The name table does not know the target; the system call still refuses.
  tmp.write("a.new", "new");
  relist();
  tmp.write("A.PKT", "old");
  EXPECT_FALSE(d.rename("A.NEW", "A.PKT"));
  EXPECT_EQ(tmp.read("A.PKT"), "old");
  EXPECT_EQ(tmp.read("a.new"), "new");
}

TEST_F(DirectoryTest, CreateNewIsExclusiveIgnoringCase) {
  tmp.write("x.new", "keep");
  relist();
  errno = 0;
  EXPECT_EQ(d.create_new("X.NEW"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(tmp.read("x.new"), "keep");
  int fd = d.create_new("Y.NEW");
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(d.resolve("y.new"), "Y.NEW");
  EXPECT_EQ(d.create_new("y.new"), -1);
  EXPECT_EQ(tmp.list(), (std::vector<std::string>{"Y.NEW", "x.new"}));
}

TEST_F(DirectoryTest, CreateNewDoesNotFollowASymlink) {
  testlib::TempDir elsewhere;
  relist();
  // Made after the listing: only the system call can see it.
  ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), tmp.file("L.NEW").c_str()), 0);
  EXPECT_EQ(d.create_new("L.NEW"), -1);
  EXPECT_FALSE(elsewhere.exists("target"));
  relist();
  EXPECT_EQ(d.create_new("L.NEW", 1000), -1);  // a link is never replaced
  EXPECT_FALSE(elsewhere.exists("target"));
  EXPECT_TRUE(tmp.exists("L.NEW"));
}

TEST_F(DirectoryTest, CreateNewReplacesOnlyASmallRegularFile) {
  tmp.write("small.new", std::string(60, 's'));
  tmp.write("large.new", std::string(61, 'l'));
  ASSERT_EQ(::mkdir(tmp.file("dir.new").c_str(), 0777), 0);
  relist();
  int fd = d.create_new("SMALL.NEW", 60);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "n", 1), 1);
  ::close(fd);
  EXPECT_EQ(d.create_new("LARGE.NEW", 60), -1);
  EXPECT_EQ(d.create_new("DIR.NEW", 60), -1);
  EXPECT_EQ(tmp.list(), (std::vector<std::string>{"SMALL.NEW", "dir.new", "large.new"}));
  EXPECT_EQ(tmp.read("SMALL.NEW"), "n");
  EXPECT_EQ(tmp.read("large.new"), std::string(61, 'l'));
}

// An unnamed file shows in no listing until it is linked; the link takes a
// name as spelled, never one equal ignoring case to an entry of any kind.
TEST_F(DirectoryTest, UnnamedFileIsSeenOnlyOnceLinkedUnderAFreeName) {
  tmp.write("a.bad", "old");
  ASSERT_EQ(::mkdir(tmp.file("a.b00").c_str(), 0777), 0);
  relist();
  int fd = d.create_unnamed();
  if (fd < 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files here";
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "packet", 6), 6);
  EXPECT_EQ(tmp.list(), (std::vector<std::string>{"a.b00", "a.bad"}));
  for (const char* taken : {"A.BAD", "A.B00"}) {
    errno = 0;
    EXPECT_FALSE(d.link_unnamed(fd, taken)) << taken;
    EXPECT_EQ(errno, EEXIST) << taken;
  }
  ASSERT_TRUE(d.link_unnamed(fd, "A.B01"));
  ::close(fd);
  EXPECT_EQ(tmp.list(), (std::vector<std::string>{"A.B01", "a.b00", "a.bad"}));
  EXPECT_EQ(tmp.read("A.B01"), "packet");
  EXPECT_EQ(tmp.read("a.bad"), "old");
  EXPECT_EQ(d.resolve("a.b01"), "A.B01");
}

TEST_F(DirectoryTest, FactsOfRegularFilesOnly) {
  tmp.write("a.pkt", std::string(77, 'a'));
  tmp.set_mtime("a.pkt", 1795316645);
  ASSERT_EQ(::symlink("a.pkt", tmp.file("l.pkt").c_str()), 0);
  FileFacts f;
  ASSERT_TRUE(d.facts("a.pkt", &f));
  EXPECT_EQ(f.size, 77u);
  EXPECT_EQ(f.stamp, pack_stamp(1795316645));
  EXPECT_FALSE(d.facts("l.pkt", &f));
  EXPECT_FALSE(d.facts("missing", &f));
}

// Heads read ahead give what a direct read gives, once each: a later read,
// or one after the tool itself changed the entry, goes to the file again.
TEST_F(DirectoryTest, PrefetchedHeadsMatchDirectReadsAndAreHandedOutOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i) + ".pkt";
    tmp.write(name, std::string(static_cast<size_t>(i), static_cast<char>('a' + i % 26)));
    tmp.set_mtime(name, 1795316645 + i * 2);
    names.push_back(name);
  }
  ASSERT_EQ(::mkdir(tmp.file("dir.pkt").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("f1.pkt", tmp.file("link.pkt").c_str()), 0);
  names.push_back("dir.pkt");
  names.push_back("link.pkt");
  names.push_back("gone.pkt");
  relist();
  d.prefetch(names, 16);
  for (int i = 0; i < 40; ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    FileFacts f;
    ASSERT_TRUE(d.facts(name, &f)) << name;
    EXPECT_EQ(f.size, static_cast<uint64_t>(i));
    EXPECT_EQ(f.stamp, pack_stamp(1795316645 + i * 2));
    char head[16] = {};
    long got = d.read_head(name, head, sizeof head);
    EXPECT_EQ(got, std::min(i, 16)) << name;
    EXPECT_EQ(std::string(head, static_cast<size_t>(std::max(got, 0L))), tmp.read(name).substr(0, 16));
  }
  FileFacts f;
  char head[16];
  for (const char* name : {"dir.pkt", "link.pkt", "gone.pkt"}) {
    EXPECT_FALSE(d.facts(name, &f)) << name;
    EXPECT_EQ(d.read_head(name, head, sizeof head), -1) << name;
  }
  // Handed out once: the next read sees the file as it is now.
  tmp.write("f5.pkt", "changed");
  EXPECT_EQ(d.read_head("F5.PKT", head, sizeof head), 7);
  // An entry the tool renames is read again under the name it then has.
  d.prefetch(names, 16);
  ASSERT_TRUE(d.rename("f6.pkt", "g.pkt"));
  ASSERT_TRUE(d.rename("f7.pkt", "f6.pkt"));
  EXPECT_EQ(d.read_head("f6.pkt", head, sizeof head), 7);
  d.forget_prefetched();
  tmp.write("f8.pkt", "later");
  EXPECT_EQ(d.read_head("f8.pkt", head, sizeof head), 5);
}

// A background rename is seen at once through the directory, and deletions
// asked for behind it wait for it.
TEST_F(DirectoryTest, RenameSoonIsSeenAtOnceAndDeletionsWaitForIt) {
  for (int i = 0; i < 50; ++i) tmp.write("p" + std::to_string(i) + ".pkt", "packet");
  tmp.write("out.new", "x");
  relist();
  const int out = ::open(tmp.file("out.new").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  std::vector<Directory::Doomed> doomed;
  for (int i = 0; i < 50; ++i) {
    const std::string base = "P" + std::to_string(i);
    ASSERT_TRUE(d.rename_soon(base + ".PKT", base + ".kll"));
    EXPECT_EQ(d.open_read(base + ".PKT"), -1) << "the old name is gone for the tool";
    EXPECT_TRUE(d.exists(base + ".kll"));
    if (i % 2)
      doomed.push_back(base + ".kll");  // behind a sync
    else
      d.remove_soon(base + ".kll");
  }
  d.remove_after_sync(out, true, doomed);
  EXPECT_EQ(d.settle_syncs().synced, 1u);
  d.settle();
  EXPECT_EQ(tmp.list(), std::vector<std::string>{"out.new"});
  ::close(out);
}

// Where a background rename fails after all, what bears the new name is
// somebody else's file and is never deleted; the source keeps its name.
TEST_F(DirectoryTest, FailedBackgroundRenameDeletesNothing) {
  tmp.write("a.pkt", "packet");
  relist();
  tmp.write("a.kll", "not ours");  // made behind the table's back
  ASSERT_TRUE(d.rename_soon("A.PKT", "a.kll"));
  d.remove_soon("a.kll");
  d.settle();
  EXPECT_EQ(tmp.read("a.kll"), "not ours");
  EXPECT_EQ(tmp.read("a.pkt"), "packet");
}

// Deletions that wait for a sync happen only after it succeeded; after a
// failed sync neither that request nor a later one deletes anything.
TEST_F(DirectoryTest, RemoveAfterSyncDeletesOnlyBehindASuccessfulSync) {
  for (const char* n : {"a.kll", "b.kll", "c.kll", "d.kll"}) tmp.write(n, n);
  tmp.write("out.new", "x");
  relist();
  const int good = ::open(tmp.file("out.new").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(good, 0);
  const int closed = ::dup(good);
  ASSERT_EQ(::close(closed), 0);  // a sync of it fails with EBADF

  d.remove_after_sync(good, true, {"A.KLL"});
  d.remove_after_sync(closed, false, {"b.kll"});
  d.remove_after_sync(good, false, {"c.kll"});
  EXPECT_FALSE(d.exists("a.kll")) << "names leave the table at once";
  const Directory::SyncOutcome outcome = d.settle_syncs();
  d.settle();
  EXPECT_EQ(outcome.synced, 1u);
  EXPECT_EQ(outcome.error, EBADF);
  EXPECT_FALSE(tmp.exists("a.kll"));
  EXPECT_TRUE(tmp.exists("b.kll"));
  EXPECT_TRUE(tmp.exists("c.kll"));
  EXPECT_EQ(d.sync_error(), 0) << "reported once";

  // The next request starts afresh.
  d.remove_after_sync(good, false, {"d.kll"});
  EXPECT_EQ(d.settle_syncs().synced, 1u);
  d.settle();
  EXPECT_FALSE(tmp.exists("d.kll"));
  ::close(good);
}

// Packing depends on the local time zone; each case sets its own.
class PackStamp : public ::testing::Test {
 protected:
  static void zone(const char* tz) { testkit::ScopedTimeZone::set(tz); }

 private:
  testkit::ScopedTimeZone restore_;
};

TEST_F(PackStamp, LocalTimesAndClamps) {
  zone("UTC");
  struct Case {
    int64_t seconds;
    uint32_t stamp;
  } cases[] = {
      {1795316645, 0x5D761882},  // 2026-11-22 03:04:05, seconds halved
      {951827459, 0x285D63DD},   // 2000-02-29 12:30:59
      {315532800, 0x00210000},   // 1980-01-01 00:00:00
      {315532799, 0x00210000},   // 1979-12-31 23:59:59: clamped
      {0, 0x00210000},
      {-86400, 0x00210000},
      {4354819198, 0xFF9FBF7D},  // 2107-12-31 23:59:58
      {4354819199, 0xFF9FBF7D},
      {4354819200, 0xFF9FBF7D},  // 2108-01-01: clamped
      {8000000000, 0xFF9FBF7D},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_stamp(c.seconds), c.stamp) << c.seconds;
}

TEST_F(PackStamp, UsesTheLocalZone) {
  zone("EST5");
  EXPECT_EQ(pack_stamp(1795316645), 0x5D75B082u);  // 2026-11-21 22:04:05 local
  // 1980-01-01 03:00 UTC is still 1979 here.
  EXPECT_EQ(pack_stamp(315532800 + 3 * 3600), 0x00210000u);
  EXPECT_EQ(pack_stamp(315532800 + 5 * 3600), 0x00210000u);
  EXPECT_EQ(pack_stamp(315532800 + 5 * 3600 + 2), 0x00210001u);
}

// A consumed source is deleted only while its name still denotes the file
// read, at the size read: one that grew, or another file moved over the
// name, is kept and named by changed_files, the check made right after the
// rename and again right before the deletion.
TEST_F(DirectoryTest, ChangedSourcesAreKeptNotDeleted) {
  for (const char* n : {"grew.pkt", "moved.pkt", "late.pkt", "same.pkt"}) tmp.write(n, "packet");
  tmp.write("other", "another packet");
  relist();
  std::map<std::string, FileIdentity> read;
  for (const char* n : {"GREW", "MOVED", "LATE", "SAME"}) {
    const int fd = d.open_read(std::string(n) + ".PKT", &read[n]);
    ASSERT_GE(fd, 0);
    read[n].size = 6;  // read to the end
    ::close(fd);
  }
  tmp.write("grew.pkt", "packet and more");  // appended to after the read
  ASSERT_EQ(::rename(tmp.file("other").c_str(), tmp.file("moved.pkt").c_str()), 0);
  for (const char* n : {"GREW", "MOVED", "LATE", "SAME"})
    ASSERT_TRUE(d.rename_soon(std::string(n) + ".PKT", std::string(n) + ".kll", &read[n]));
  d.settle_renames();
  // Appended to after the rename, before the deletion.
  std::FILE* f = std::fopen(tmp.file("LATE.kll").c_str(), "ab");
  ASSERT_TRUE(f);
  std::fputs("!", f);
  std::fclose(f);
  for (const char* n : {"GREW", "MOVED", "LATE", "SAME"})
    d.remove_soon(Directory::Doomed(std::string(n) + ".kll", read[n]));
  EXPECT_EQ(d.changed_files(), (std::vector<std::string>{"GREW.kll", "LATE.kll", "MOVED.kll"}));
  EXPECT_EQ(tmp.read("MOVED.kll"), "another packet");
  EXPECT_EQ(tmp.read("LATE.kll"), "packet!");
  EXPECT_FALSE(tmp.exists("SAME.kll"));
  EXPECT_TRUE(d.exists("GREW.kll")) << "a kept file is in the table again";
  EXPECT_TRUE(d.changed_files().empty()) << "reported once";
}

// A file held open for writing by anyone is told apart where leases work;
// the terminator and the last change are told everywhere.
TEST_F(DirectoryTest, ProbeTellsOfWritersAndTerminators) {
  tmp.write("open.pkt", std::string("packet\0\0", 8));
  tmp.write("cut.pkt", "packet");
  relist();
  const int writer = ::open(tmp.file("open.pkt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  WriteProbe probe;
  ASSERT_TRUE(d.probe_writing("OPEN.PKT", &probe));
  EXPECT_TRUE(probe.held_for_writing);
  EXPECT_TRUE(probe.terminated);
  EXPECT_GT(probe.modified, std::time(nullptr) - 60);
  ::close(writer);
  ASSERT_TRUE(d.probe_writing("OPEN.PKT", &probe));
  EXPECT_FALSE(probe.held_for_writing);
  ASSERT_TRUE(d.probe_writing("CUT.PKT", &probe));
  EXPECT_FALSE(probe.terminated);
  EXPECT_FALSE(d.probe_writing("NONE.PKT", &probe));
}

// A background rename that fails is reported once, with the entry back
// under its old name in the table.
TEST_F(DirectoryTest, FailedBackgroundRenameIsReported) {
  tmp.write("a.pkt", "packet");
  relist();
  tmp.write("A.kll", "not ours");  // made behind the table's back
  ASSERT_TRUE(d.rename_soon("A.PKT", "A.kll"));
  d.settle_renames();
  const std::optional<FailedRename> failed = d.failed_rename();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->to, "A.kll");
  EXPECT_EQ(failed->error, EEXIST);
  EXPECT_TRUE(d.exists("A.PKT"));
  EXPECT_FALSE(d.failed_rename().has_value());
}

}  // namespace
}  // namespace ombra
