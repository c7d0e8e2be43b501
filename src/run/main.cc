// ombra: merges, sorts and filters the FidoNet packets of a directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/directory.h"
#include "platform/held_file.h"
#include "platform/thread_start.h"
#include "run/driver.h"
#include "run/exit_code.h"
#include "run/run.h"

int main(int argc, char** argv) {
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
  ombra::use_small_thread_stacks();
  ombra::HeldFile::allow_many();
  ombra::MonotonicClock clock;
  const uint32_t start = clock.now_ms();
  ombra::TerminalConsole console;
  ombra::SystemAllocator allocator;
  ombra::Directory dir;  // opened once the run is in its working directory
  ombra::Run run({console, clock, allocator, dir});
  run.counters.start_ms = start;
  run.counters.started_at = static_cast<int64_t>(std::time(nullptr));
  return ombra::run_ombra(run, argc, argv);
}
