#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_roles.h"

namespace ombra {
namespace {

LockResult try_lock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::kBusy : LockResult::kFailed;
  }
}

}  // namespace

LockResult lock_directory(int dirfd) {
  // A descriptor of its own, kept open (and so locked) until the process ends.
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    LockResult r = try_lock(fd);
    if (r != LockResult::kFailed) return r;
    int why = errno;
    close(fd);
    if (why != EBADF && why != ENOLCK && why != EOPNOTSUPP) return LockResult::kFailed;
  }
  fd = openat(dirfd, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return LockResult::kFailed;
  return try_lock(fd);
}

}  // namespace ombra
