#include "platform/process_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/held_file.h"
#include "platform/thread_start.h"

namespace ombra {

void prepare_process() {
  // A console or standard output that nobody reads any more (a pager that
  // was quit) must not end the run: such writes fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit must not kill the run halfway: the write that passes
  // it fails with EFBIG instead, and the run stops as after a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // Standard descriptors closed by whoever started the run would be handed
  // to the first files opened, and the echo or the console would then write
  // into a packet. Each closed one is taken by /dev/null instead.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0) break;
  use_small_thread_stacks();
  HeldFile::allow_many();
}

}  // namespace ombra
