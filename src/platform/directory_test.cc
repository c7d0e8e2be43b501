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
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "files.h"
#include "platform/entry_ops.h"

namespace ombra {
namespace {

class DirectoryTest : public testkit::DirectoryFixture {};

TEST_F(DirectoryTest, ResolvePrefersExactSpellingElseLowestByteOrder) {
  for (const char* n : {"abc.pkt", "Abc.Pkt", "ABC.PKT"}) tmp.write(n, n);
  relist();
  EXPECT_EQ(d.resolve("ABC.PKT"), "ABC.PKT");
  EXPECT_EQ(d.resolve("abc.pkt"), "abc.pkt");
  // No entry has this spelling, so byte order decides: 'A' (0x41) comes before 'a' (0x61) and 'B'
  // before 'b', which puts ABC.PKT ahead of Abc.Pkt and abc.pkt.
  EXPECT_EQ(d.resolve("aBc.pKt"), "ABC.PKT");
  EXPECT_EQ(d.resolve("ABC.NEW"), std::nullopt);
  ASSERT_TRUE(d.remove("ABC.PKT"));
  EXPECT_FALSE(tmp.exists("ABC.PKT"));
  // The removed spelling still resolves, now to the lower of the two entries left, with no
  // relist() in between.
  EXPECT_EQ(d.resolve("ABC.PKT"), "Abc.Pkt");
}

// Whatever name is asked for, only an entry of the listing (or one the run
// made since) is removed, cut or renamed: a name with a slash, or one the
// listing lacks, never reaches the system.
TEST_F(DirectoryTest, EntryOperationsTouchOnlyListedNames) {
  testlib::TempDir outside;
  outside.write("x", "outside");
  tmp.write("listed.pkt", "listed");
  relist();
  tmp.write("unlisted.pkt", "made behind its back");
  const std::string up = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/x";
  for (const std::string& name : {up, outside.file("x"), std::string("unlisted.pkt"), std::string("sub/listed.pkt")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(d.remove(name));
    EXPECT_LT(d.open_write(name), 0);
    EXPECT_FALSE(d.rename(name, "taken.pkt"));
    d.remove_soon(Background::Doomed(name));
    d.background().wait_all();
  }
  EXPECT_FALSE(d.rename("listed.pkt", up));
  EXPECT_LT(d.create_new(up), 0);
  EXPECT_EQ(outside.read("x"), "outside");
  EXPECT_EQ(tmp.read("unlisted.pkt"), "made behind its back");
  EXPECT_EQ(tmp.read("listed.pkt"), "listed");
  EXPECT_FALSE(tmp.exists("taken.pkt"));
  EXPECT_TRUE(d.remove("listed.pkt"));
}

TEST_F(DirectoryTest, ListMarksOnlyRegularFiles) {
  tmp.write("file.pkt", "x");
  ASSERT_EQ(::mkdir(tmp.file("dir.pkt").c_str(), 0777), 0);
  // The link leads to a regular file, so a listing that looked through links would mark it regular
  // too.
  ASSERT_EQ(::symlink("file.pkt", tmp.file("link.pkt").c_str()), 0);
  std::vector<DirListing> entries;
  ASSERT_TRUE(d.list(entries));
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.regular, e.name == "file.pkt") << e.name;
  // Every kind of entry still takes its name.
  EXPECT_TRUE(d.exists("DIR.PKT"));
  EXPECT_TRUE(d.exists("LINK.PKT"));
}

// The directory is listed at the first lookup and once only: later walks
// see the tool's own creations, renames and deletions, in listing order,
// without reading the directory again.
TEST_F(DirectoryTest, TheListingIsTakenOnceAndKeptUpToDate) {
  tmp.write("b.pkt", "x");
  tmp.write("a.pkt", "x");
  std::vector<std::string> listed;
  for (const DirListing& e : d.listed_where([](std::string_view) { return true; })) listed.push_back(e.name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a.pkt", "b.pkt"}));
  tmp.write("later.pkt", "x");  // behind its back: not read again
  ASSERT_TRUE(d.rename("A.PKT", "A.KLL"));
  int fd = d.create_new("C.NEW");
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(d.remove("B.PKT"));
  auto names = [this] {
    std::vector<std::string> all;
    for (const DirListing& e : d.listed_where([](std::string_view) { return true; })) all.push_back(e.name);
    return all;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"A.KLL", "C.NEW"}));
  EXPECT_FALSE(d.exists("LATER.PKT"));
  relist();
  EXPECT_TRUE(d.exists("LATER.PKT"));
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
  // The buffer holds 16 bytes and the file 4: a short count is the answer, not a failure.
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
  // The name just created is in the table at once, so the same name in another case is refused
  // next.
  EXPECT_EQ(d.resolve("y.new"), "Y.NEW");
  EXPECT_EQ(d.create_new("y.new"), -1);
  EXPECT_EQ(tmp.list(), (std::vector<std::string>{"Y.NEW", "x.new"}));
}

TEST_F(DirectoryTest, CreateNewDoesNotFollowASymlink) {
  // The target is never made here, so a create that followed the dangling link would leave a file
  // in this second directory.
  testlib::TempDir elsewhere;
  relist();
  // Made after the listing: only the system call can see it.
  ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), tmp.file("L.NEW").c_str()), 0);
  EXPECT_EQ(d.create_new("L.NEW"), -1);
  EXPECT_FALSE(elsewhere.exists("target"));
  // Now the table knows the link too, and the size limit given below must not open a way to
  // replace it.
  relist();
  EXPECT_EQ(d.create_new("L.NEW", 1000), -1);  // a link is never replaced
  EXPECT_FALSE(elsewhere.exists("target"));
  EXPECT_TRUE(tmp.exists("L.NEW"));
}

TEST_F(DirectoryTest, CreateNewReplacesOnlyASmallRegularFile) {
  tmp.write("small.new", std::string(60, 's'));
  // One byte over the limit of 60 used below, while small.new sits exactly on it: a file of the
  // limit's size is still replaced.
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
  // errno is read right after the call, and only this one error skips the test; another failure
  // stops it at the assertion.
  if (fd < 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files here";
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "packet", 6), 6);
  EXPECT_EQ(tmp.list(), (std::vector<std::string>{"a.b00", "a.bad"}));
  for (const char* taken : {"A.BAD", "A.B00"}) {
    // Reset on each round, so that the first refusal's EEXIST cannot pass for the second's.
    errno = 0;
    EXPECT_FALSE(d.link_unnamed(fd, taken)) << taken;
    EXPECT_EQ(errno, EEXIST) << taken;
  }
  // The two refusals left the unnamed file usable: the same descriptor is linked here.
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
  // Goes through pack_stamp instead of a fixed number, because the stamp depends on the local time
  // zone.
  EXPECT_EQ(f.stamp, pack_stamp(1795316645));
  EXPECT_FALSE(d.facts("l.pkt", &f));
  EXPECT_FALSE(d.facts("missing", &f));
}

// A file held open for writing by anyone is told apart where leases work;
// the terminator and the last change are told everywhere.
TEST_F(DirectoryTest, ProbeTellsOfWritersAndTerminators) {
  // The length of 8 keeps the two zero bytes, where the string would otherwise end at the first.
  tmp.write("open.pkt", std::string("packet\0\0", 8));
  tmp.write("cut.pkt", "packet");
  relist();
  const int writer = ::open(tmp.file("open.pkt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  WriteProbe probe;
  ASSERT_TRUE(d.probe_writing("OPEN.PKT", &probe));
  // The descriptor opened above counts as a writer though it belongs to this same process.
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

}  // namespace
}  // namespace ombra
