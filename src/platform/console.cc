#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

#include "platform/cp437.h"

namespace ombra {

void TerminalConsole::write(const char* data, size_t size, const char* outside) {
  const char* p = data;
  size_t left = size;
  if (plain_prefix(data, size, outside) != size) {
    scratch_.clear();
    append_marked_as_utf8(data, size, outside, scratch_);
    p = scratch_.data();
    left = scratch_.size();
  }
  // One write per message; a short write is completed, a failure is ignored.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ombra
