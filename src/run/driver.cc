#include "run/driver.h"

#include <cstdio>

#include "areas/area_list.h"
#include "dir/catalogue.h"
#include "dir/leftovers.h"
#include "dir/walker.h"
#include "packet/merger.h"
#include "platform/lock.h"
#include "run/memory_budget.h"
#include "run/options.h"
#include "run/run.h"

namespace ombra {
namespace {

void store_arguments(Run& run, int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  CommandLine& cmd = run.cmd;
  cmd.arg_count = 0;
  for (int i = 0; i < argc && i < static_cast<int>(kMaxArgs) && argv[i]; ++i) {
    cmd.arg_table[i] = argv[i];
    cmd.arg_count = static_cast<uint32_t>(i + 1);
    std::printf("%u - %s\n", static_cast<unsigned>(i), argv[i]);
  }
}

void print_totals(Run& run) {
  uint32_t ms = elapsed_ms(run);
  if (ms == 0) ms = 1;
  const Counters& c = run.counters;
  console_print(run, "\xFE Time spent: %lu.%lu seconds\r\n\xFE messages: %lu in, %lu out.\r\n",
                static_cast<unsigned long>(ms / 1000), static_cast<unsigned long>(ms % 1000),
                static_cast<unsigned long>(c.messages_in), static_cast<unsigned long>(c.messages_out));
  const uint32_t sum = c.messages_in + c.messages_out;
  double rate = static_cast<double>(static_cast<int32_t>(sum)) * 0.5 /
                (static_cast<double>(static_cast<int32_t>(ms)) / 1000.0);
  console_print(run, "\xFE %4.2f per second (average msgs in->out time, including overhead).\r\n", rate);
  console_print(run, "\r\n");
}

// Everything up to the catalogue; false when the run ends here.
bool prepare(Run& run) {
  console_print(run, "Ombra General-Purpose .PKT file sorter + filter\r\n");
  if (!parse_options(run)) return false;
  switch (lock_directory(run.platform.dir.fd())) {
    case LockResult::kLocked:
      break;
    case LockResult::kBusy:
      console_print(run, "Another run is working in this directory.\r\n");
      run.exit_code = kExitLocked;
      return false;
    case LockResult::kFailed:
      console_print(run, "Unable to lock the directory.\r\n");
      run.exit_code = kExitLocked;
      return false;
  }
  if (!load_area_list(run)) return false;
  recover_leftovers(run);
  resolve_name_clashes(run);
  return build_catalogue(run);
}

}  // namespace

int run_ombra(Run& run, int argc, char** argv) {
  store_arguments(run, argc, argv);
  if (!prepare(run)) return run.exit_code;
  if (run.catalogue.count == 0) {
    console_print(run, "No files to process.\r\n");
    return kExitSuccess;
  }
  if (!allocate_buffers(run)) return run.exit_code;
  for_each_entry(run, process_group, 0);
  console_print(run, "\r\nRenaming .NEW files to %s files\r\n", run.cmd.packet_ext);
  walk_directory(run, ".NEW", install_packet);
  run.platform.dir.sync();
  print_totals(run);
  return run.write_failed ? kExitWriteFailed : kExitSuccess;
}

}  // namespace ombra
