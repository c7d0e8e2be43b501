#include "platform/file_system_sync.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_system.h"

namespace ombra {
namespace {

// Before Linux 5.8 a sync of a file system said nothing of write-backs
// that had failed: it succeeded whatever reached the disk.
bool kernel_tells_failures() {
  struct utsname u {};
  if (uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

// Local file systems whose sync of the whole writes every dirty file and
// commits every change of their entries. A file system in user space or
// across the network may answer without its data being anywhere durable.
bool trusted_file_system(FileSystem& fs, int fd) {
  struct statfs st {};
  if (fs.statfs_fd(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

FileSystemSync::~FileSystemSync() {
  if (fd_ >= 0) fs_.close(fd_);
}

bool FileSystemSync::open(int dir_fd) {
  if (fd_ >= 0 || !kernel_tells_failures()) return fd_ >= 0;
  // A descriptor of its own, not a duplicate: failures are told to each
  // open file once, and another user of a shared one could take them.
  const int fd = fs_.open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The first sync shows that the call works here, and leaves behind any
  // failure from before the writes to come.
  if (!trusted_file_system(fs_, fd) || fs_.syncfs(fd) != 0) {
    fs_.close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool FileSystemSync::sync() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return fs_.syncfs(fd_) == 0;
}

}  // namespace ombra
