#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/area_list.h"
#include "console/console_print.h"
#include "dir/catalogue_entry.h"
#include "packet/index.h"
#include "packet/ordering.h"
#include "packet/reader.h"
#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/directory.h"
#include "platform/state_directory.h"
#include "run/counters.h"
#include "run/exit_code.h"
#include "run/memory_budget.h"
#include "run/options.h"
#include "run/phases.h"
#include "run/run_console.h"
#include "run/run_files.h"

namespace ombra {

/// What the run gets from the system. Tests put fakes here.
struct Platform {
  Console& console;
  Clock& clock;
  Allocator& allocator;
  Directory& dir;
};

/// Everything one run works with.
struct Run {
  explicit Run(Platform p) : platform(p), state(p.dir.fs()) {}
  Platform platform;
  CommandLine cmd;
  Counters counters;
  AreaList areas;
  DirectoryTable catalogue;
  Buffers buffers;
  Report report;
  StateDirectory state;               // where the records live: ombra.d, or the one --state names
  RunFiles files;
};

/// The run's state directory: the one the options chose, else ombra.d in
/// the working directory.
StateDirectory& state_of(Run& run);

/// Milliseconds since the run started, modulo 2^32.
uint32_t elapsed_ms(Run& run);

}  // namespace ombra
