/*
 * Thin wrappers over POSIX directory calls. A caller keeps the start directory open before
 * changing away from it, then passes its descriptor when opening files by relative name.
 */
#include "platform/working_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ombra {

bool names_directory(const char* path) {
  struct stat st;
  return path[0] != 0 && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

StartDirectory::~StartDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

bool StartDirectory::keep() {
#ifdef O_PATH
  // An O_PATH descriptor needs no read permission on the directory, and openat still accepts it as
  // a base.
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  // Opened before the old descriptor is closed, so a failed second call leaves the earlier
  // directory kept.
  int fd = ::open(".", flags);
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

int StartDirectory::fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }

bool change_directory(const char* path) { return ::chdir(path) == 0; }

std::string current_directory() {
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) return ".";
  return buffer;
}

int open_named_file(int dir_fd, const char* path) {
  // Not blocking on a FIFO that nobody writes; the descriptor is made
  // blocking again for reading.
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st{};
  int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error) {
    ::close(fd);
    // close may overwrite errno, so the saved error is put back after it.
    errno = error;
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace ombra
