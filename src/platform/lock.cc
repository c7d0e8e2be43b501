#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/file_roles.h"
#include "platform/directory.h"

namespace ombra {
namespace {

LockResult try_lock(FileSystem& fs, int fd) {
  for (;;) {
    if (fs.lock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::kBusy : LockResult::kFailed;
  }
}

// Locks `fd`, which the directory then keeps open (and so locked).
LockResult keep_locked(Directory& dir, int fd) {
  const LockResult r = try_lock(dir.fs(), fd);
  if (r == LockResult::kLocked) {
    dir.hold_lock(fd);
  } else {
    const int why = errno;
    dir.fs().close(fd);
    errno = why;
  }
  return r;
}

}  // namespace

LockResult lock_directory(Directory& dir) {
  FileSystem& fs = dir.fs();
  // A descriptor of its own: the lock goes with the last descriptor of it.
  int fd = fs.open_at(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    LockResult r = keep_locked(dir, fd);
    if (r != LockResult::kFailed) return r;
    if (errno != EBADF && errno != ENOLCK && errno != EOPNOTSUPP) return LockResult::kFailed;
  }
  fd = fs.open_at(dir.fd(), kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return LockResult::kFailed;
  return keep_locked(dir, fd);
}

}  // namespace ombra
