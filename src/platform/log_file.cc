#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace ombra {

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile::Opened LogFile::open(int dir_fd, const char* path) {
  // Without O_NONBLOCK, opening a FIFO that nobody reads would wait forever.
  int fd = ::openat(dir_fd, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  struct stat st {};
  if (fd < 0) {
    // A FIFO without a reader answers ENXIO, a directory EISDIR: what is
    // there is no log either way.
    const int error = errno;
    if (::fstatat(dir_fd, path, &st, 0) == 0 && !S_ISREG(st.st_mode)) return Opened::kNotRegular;
    errno = error;
    return Opened::kFailed;
  }
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return Opened::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Opened::kNotRegular;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Opened::kOpened;
}

std::string log_line_prefix(char mark) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) local = std::tm{};
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%c %02d %s %02d:%02d:%02d [%ld] ", mark, local.tm_mday,
                kMonths[(local.tm_mon % 12 + 12) % 12], local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(::getpid()));
  return prefix;
}

void LogFile::write_line(char mark, const char* text, size_t size) {
  if (fd_ < 0) return;
  scratch_ = log_line_prefix(mark);
  scratch_.append(text, size);
  scratch_.push_back('\n');
  // One write keeps the line whole among other writers; a short write (a
  // full disk) is not completed, as its rest would land after theirs.
  for (;;) {
    ssize_t n = ::write(fd_, scratch_.data(), scratch_.size());
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace ombra
