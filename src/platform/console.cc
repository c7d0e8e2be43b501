#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

#include "platform/cp437.h"

namespace ombra {

namespace {

// One write per message; a short write is completed, a failure is ignored.
void write_all(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void TerminalConsole::write(const char* data, size_t size, const char* outside) {
  const char* p = data;
  size_t left = size;
  if (plain_prefix(data, size, outside) != size) {
    scratch_.clear();
    append_marked_as_utf8(data, size, outside, scratch_);
    p = scratch_.data();
    left = scratch_.size();
  }
  write_all(STDERR_FILENO, p, left);
}

void write_standard_output(const char* data, size_t size) { write_all(STDOUT_FILENO, data, size); }

}  // namespace ombra
