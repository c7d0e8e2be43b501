#include "platform/background.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "files.h"
#include "platform/directory.h"
#include "platform/entry_ops.h"
#include "platform/output_file.h"

namespace ombra {
namespace {

// The background work is asked for through the directory, which keeps its
// name table, and waited for through its background().
class BackgroundTest : public testkit::DirectoryFixture {};

// Heads read ahead give what a direct read gives, once each: a later read,
// or one after the tool itself changed the entry, goes to the file again.
TEST_F(BackgroundTest, PrefetchedHeadsMatchDirectReadsAndAreHandedOutOnce) {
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
TEST_F(BackgroundTest, RenameSoonIsSeenAtOnceAndDeletionsWaitForIt) {
  for (int i = 0; i < 50; ++i) tmp.write("p" + std::to_string(i) + ".pkt", "packet");
  tmp.write("out.new", "x");
  relist();
  const int out = ::open(tmp.file("out.new").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  std::vector<Background::Doomed> doomed;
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
  EXPECT_EQ(d.background().wait_syncs().synced, 1u);
  d.background().wait_all();
  EXPECT_EQ(tmp.list(), std::vector<std::string>{"out.new"});
  ::close(out);
}

// Where a background rename fails after all, what bears the new name is
// somebody else's file and is never deleted; the source keeps its name.
TEST_F(BackgroundTest, FailedBackgroundRenameDeletesNothing) {
  tmp.write("a.pkt", "packet");
  relist();
  tmp.write("a.kll", "not ours");  // made behind the table's back
  ASSERT_TRUE(d.rename_soon("A.PKT", "a.kll"));
  d.remove_soon("a.kll");
  d.background().wait_all();
  EXPECT_EQ(tmp.read("a.kll"), "not ours");
  EXPECT_EQ(tmp.read("a.pkt"), "packet");
}

// Deletions that wait for a sync happen only after it succeeded; after a
// failed sync neither that request nor a later one deletes anything.
TEST_F(BackgroundTest, RemoveAfterSyncDeletesOnlyBehindASuccessfulSync) {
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
  const Background::SyncOutcome outcome = d.background().wait_syncs();
  d.background().wait_all();
  EXPECT_EQ(outcome.synced, 1u);
  EXPECT_EQ(outcome.error, EBADF);
  EXPECT_FALSE(tmp.exists("a.kll"));
  EXPECT_TRUE(tmp.exists("b.kll"));
  EXPECT_TRUE(tmp.exists("c.kll"));
  EXPECT_EQ(d.background().sync_error(), 0) << "reported once";

  // The next request starts afresh.
  d.remove_after_sync(good, false, {"d.kll"});
  EXPECT_EQ(d.background().wait_syncs().synced, 1u);
  d.background().wait_all();
  EXPECT_FALSE(tmp.exists("d.kll"));
  ::close(good);
}

// A sync of a file written from a thread of its own counts for its bytes
// only once they are written: where their write failed, the request fails
// as a failed sync does and deletes nothing.
TEST_F(BackgroundTest, RemoveAfterSyncOfAFileWrittenBehindWaitsForItsWrites) {
  tmp.write("a.kll", "a");
  tmp.write("out.new", "");
  relist();
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  OutputFile out;
  out.attach(posix_file_system(), fd, nullptr);
  ASSERT_TRUE(out.write_behind(1 << 20));
  ASSERT_TRUE(out.write("messages", 8));
  ASSERT_TRUE(out.hand_over());
  d.remove_after_sync(out, false, {"a.kll"});
  EXPECT_EQ(d.background().wait_syncs().error, ENOSPC);
  d.background().wait_all();
  EXPECT_TRUE(tmp.exists("a.kll"));
  out.abandon();
}

// A consumed source is deleted only while its name still denotes the file
// read, at the size read: one that grew, or another file moved over the
// name, is kept and named by changed_files, the check made right after the
// rename and again right before the deletion.
TEST_F(BackgroundTest, ChangedSourcesAreKeptNotDeleted) {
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
  d.background().wait_renames();
  // Appended to after the rename, before the deletion.
  std::FILE* f = std::fopen(tmp.file("LATE.kll").c_str(), "ab");
  ASSERT_TRUE(f);
  std::fputs("!", f);
  std::fclose(f);
  for (const char* n : {"GREW", "MOVED", "LATE", "SAME"})
    d.remove_soon(Background::Doomed(std::string(n) + ".kll", read[n]));
  EXPECT_EQ(d.changed_files(), (std::vector<std::string>{"GREW.kll", "LATE.kll", "MOVED.kll"}));
  EXPECT_EQ(tmp.read("MOVED.kll"), "another packet");
  EXPECT_EQ(tmp.read("LATE.kll"), "packet!");
  EXPECT_FALSE(tmp.exists("SAME.kll"));
  EXPECT_TRUE(d.exists("GREW.kll")) << "a kept file is in the table again";
  EXPECT_TRUE(d.changed_files().empty()) << "reported once";
}

// A background rename that fails is reported once, with the entry back
// under its old name in the table.
TEST_F(BackgroundTest, FailedBackgroundRenameIsReported) {
  tmp.write("a.pkt", "packet");
  relist();
  tmp.write("A.kll", "not ours");  // made behind the table's back
  ASSERT_TRUE(d.rename_soon("A.PKT", "A.kll"));
  d.background().wait_renames();
  const std::optional<FailedRename> failed = d.failed_rename();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->to, "A.kll");
  EXPECT_EQ(failed->error, EEXIST);
  EXPECT_TRUE(d.exists("A.PKT"));
  EXPECT_FALSE(d.failed_rename().has_value());
}

}  // namespace
}  // namespace ombra
