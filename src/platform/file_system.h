#pragma once
// The system calls the run makes on the inbound and its state directory,
// behind one interface: the POSIX implementation does the work, and a test
// puts in its place one that fails chosen calls or forgets what was not
// synced. Every call answers as the system call of the same name does: -1
// (or false) with errno set on failure.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

namespace ombra {

class FileSystem {
 public:
  /// Called with each entry's name and its type as the listing tells it
  /// (DT_UNKNOWN where it does not); false stops the listing.
  using EntryVisitor = std::function<bool(const char* name, unsigned char type)>;

  virtual ~FileSystem() = default;

  virtual int open_at(int dirfd, const char* path, int flags, mode_t mode = 0) = 0;
  virtual int close(int fd) = 0;

  virtual ssize_t read(int fd, void* dst, size_t size) = 0;
  virtual ssize_t pread(int fd, void* dst, size_t size, off_t at) = 0;
  virtual off_t seek(int fd, off_t offset, int whence) = 0;

  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t at) = 0;
  virtual ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at) = 0;
  virtual int truncate(int fd, off_t size) = 0;
  virtual int set_times(int fd, const struct timespec times[2]) = 0;

  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  /// A hint to start writing a range out; never makes anything durable.
  virtual int sync_file_range(int fd, off_t at, off_t size, unsigned flags) = 0;
  /// syncfs, and fstatfs for the kind of file system (`f_type`). Where
  /// they are not given, the file system has no sync of its whole and
  /// each file is synced on its own.
  virtual int syncfs(int fd) {
    (void)fd;
    errno = ENOSYS;
    return -1;
  }
  virtual int statfs_fd(int fd, struct statfs* out) {
    (void)fd, (void)out;
    errno = ENOSYS;
    return -1;
  }

  /// renameat2: with RENAME_NOREPLACE among `flags`, never replaces an entry.
  virtual int rename_at2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) = 0;
  virtual int rename_at(int from_dir, const char* from, int to_dir, const char* to) = 0;
  virtual int link_at(int from_dir, const char* from, int to_dir, const char* to, int flags) = 0;
  virtual int unlink_at(int dirfd, const char* path, int flags) = 0;
  virtual int mkdir_at(int dirfd, const char* path, mode_t mode) = 0;

  virtual int stat_fd(int fd, struct stat* out) = 0;
  virtual int stat_at(int dirfd, const char* path, struct stat* out, int flags) = 0;
  virtual int statvfs_fd(int fd, struct statvfs* out) = 0;

  /// fcntl(F_SETLEASE) and flock.
  virtual int set_lease(int fd, int type) = 0;
  virtual int lock(int fd, int operation) = 0;

  /// Lists the directory `dirfd` (dot entries included) through a
  /// descriptor of its own; -1 with errno set when the listing fails,
  /// whatever it handed out before.
  virtual int list(int dirfd, const EntryVisitor& visit) = 0;

  /// Starts `work` on a thread of its own in `t`; false when no thread can
  /// be had, and the caller then does the work itself.
  virtual bool start_thread(std::thread& t, std::function<void()> work) = 0;
};

/// The system itself.
FileSystem& posix_file_system();

}  // namespace ombra
