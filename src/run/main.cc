// ombra: merges, sorts and filters the FidoNet packets of a directory.
#include <ctime>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/directory.h"
#include "platform/file_system.h"
#include "platform/process_setup.h"
#include "run/driver.h"
#include "run/run.h"

int main(int argc, char** argv) {
  ombra::prepare_process();
  ombra::MonotonicClock clock;
  const uint32_t start = clock.now_ms();
  ombra::TerminalConsole console;
  ombra::SystemAllocator allocator;
  ombra::Directory dir(ombra::posix_file_system());  // opened once the run is in its working directory
  ombra::Run run({console, clock, allocator, dir});
  run.counters.start_ms = start;
  run.counters.started_at = static_cast<int64_t>(std::time(nullptr));
  return ombra::run_ombra(run, argc, argv);
}
