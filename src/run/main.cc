// ombra: merges, sorts and filters the FidoNet packets of the current
// directory.
#include <csignal>
#include <cstdio>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/directory.h"
#include "run/driver.h"
#include "run/run.h"

int main(int argc, char** argv) {
  // A console or standard output that nobody reads any more (a pager that
  // was quit) must not end the run: such writes fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  ombra::MonotonicClock clock;
  const uint32_t start = clock.now_ms();
  ombra::TerminalConsole console;
  ombra::SystemAllocator allocator;
  ombra::Directory dir;
  if (!dir.open(".")) {
    std::fputs("Unable to open directory\r\n", stdout);
    return 1;
  }
  ombra::Run run({console, clock, allocator, dir});
  run.counters.start_ms = start;
  return ombra::run_ombra(run, argc, argv);
}
