/*
 * Passes file operations straight to the Linux system calls behind the FileSystem interface, so
 * that callers such as OutputFile depend on the interface alone. The forwarding methods add no
 * retry, buffering or translation: a short count comes back as it is, and a failure as -1 with the
 * reason in errno. Listing a directory and starting a thread do more, turning several steps or an
 * exception into one result. The one shared object holds no data of its own.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/file_system.h"

namespace ombra {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    return ::openat(dirfd, path, flags, mode);
  }
  int close(int fd) override { return ::close(fd); }

  ssize_t read(int fd, void* dst, size_t size) override { return ::read(fd, dst, size); }
  ssize_t pread(int fd, void* dst, size_t size, off_t at) override { return ::pread(fd, dst, size, at); }
  off_t seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }

  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t at) override { return ::pwrite(fd, data, size, at); }
  ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at) override {
    return ::pwritev(fd, parts, count, at);
  }
  // The file offset stays where it was, so a caller that goes on writing at the cut must seek as
  // well, as OutputFile::truncate does.
  int truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int set_times(int fd, const struct timespec times[2]) override { return ::futimens(fd, times); }

  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int sync_file_range(int fd, off_t at, off_t size, unsigned flags) override {
    return ::sync_file_range(fd, at, size, flags);
  }

  int syncfs(int fd) override { return ::syncfs(fd); }
  int statfs_fd(int fd, struct statfs* out) override { return ::fstatfs(fd, out); }

  int rename_at2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
#ifdef SYS_renameat2
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
#else
    (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
    // The same error a kernel without the call gives, so callers meet one case for both.
    errno = ENOSYS;
    return -1;
#endif
  }
  int rename_at(int from_dir, const char* from, int to_dir, const char* to) override {
    return ::renameat(from_dir, from, to_dir, to);
  }
  int link_at(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return ::linkat(from_dir, from, to_dir, to, flags);
  }
  int unlink_at(int dirfd, const char* path, int flags) override { return ::unlinkat(dirfd, path, flags); }
  int mkdir_at(int dirfd, const char* path, mode_t mode) override { return ::mkdirat(dirfd, path, mode); }

  int stat_fd(int fd, struct stat* out) override { return ::fstat(fd, out); }
  int stat_at(int dirfd, const char* path, struct stat* out, int flags) override {
    return ::fstatat(dirfd, path, out, flags);
  }
  int statvfs_fd(int fd, struct statvfs* out) override { return ::fstatvfs(fd, out); }

  int set_lease(int fd, int type) override { return ::fcntl(fd, F_SETLEASE, type); }
  int lock(int fd, int operation) override { return ::flock(fd, operation); }

  int list(int dirfd, const EntryVisitor& visit) override {
    // A fresh open of the directory has its own read position and starts at the first entry;
    // closedir can then close it while dirfd stays open.
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      // Saved because close may overwrite the reason fdopendir failed.
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (!visit(e->d_name, e->d_type)) break;
      // The visitor may have left errno set, which would make a normal end look like a failure.
      errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0 ? 0 : -1;
  }

  bool start_thread(std::thread& t, std::function<void()> work) override {
    try {
      // `t` must not hold a running thread: assigning over a joinable one ends the program.
      t = std::thread(std::move(work));
      return true;
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

}  // namespace

FileSystem& posix_file_system() {
  // Built at the first call, once even if several threads arrive together.
  static PosixFileSystem system;
  return system;
}

}  // namespace ombra
