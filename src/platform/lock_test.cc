/*
 * Checks that a directory locked by one process is busy for another, and that locking it leaves no
 * lock file behind.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"
#include "platform/directory.h"

namespace ombra {
namespace {

TEST(Lock, SecondProcessFindsTheDirectoryBusy) {
  testlib::TempDir tmp;
  Directory dir;
  ASSERT_TRUE(dir.open(tmp.path().c_str()));
  ASSERT_EQ(lock_directory(dir), LockResult::kLocked);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child inherits the locked descriptor, but lock_directory opens the directory anew, and
    // flock treats that open as a separate, conflicting holder.
    LockResult r = lock_directory(dir);
    _exit(r == LockResult::kBusy ? 0 : r == LockResult::kLocked ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: locked twice, 2: lock failed";
  // The directory itself is locked; no lock file is made.
  EXPECT_FALSE(tmp.exists("ombra.lck"));
}

}  // namespace
}  // namespace ombra
