#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cp437.h"

namespace ombra {

TerminalConsole::TerminalConsole() : fd_(STDERR_FILENO), owns_fd_(false) {
  int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    fd_ = tty;
    owns_fd_ = true;
  }
}

TerminalConsole::~TerminalConsole() {
  if (owns_fd_) ::close(fd_);
}

void TerminalConsole::write(const char* data, size_t size) {
  scratch_.clear();
  for (size_t i = 0; i < size; ++i) append_cp437_as_utf8(static_cast<unsigned char>(data[i]), scratch_);
  // One write per message; a short write is completed, a failure is ignored.
  const char* p = scratch_.data();
  size_t left = scratch_.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ombra
