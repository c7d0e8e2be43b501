#include "run/driver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/file_roles.h"
#include "dir/catalogue.h"
#include "dir/catalogue_entry.h"
#include "platform/lock.h"
#include "platform/working_directory.h"
#include "run/group_progress.h"
#include "run/memory_budget.h"
#include "run/merger.h"
#include "run/options.h"
#include "run/phases.h"
#include "run/run.h"

namespace ombra {
namespace {

// What the phases reported on the way, which the run's exit code is made of.
struct RunOutcome {
  bool changing = false;        // the run has begun to change the directory
  bool write_failed = false;    // no further group starts; the run ends with kExitWriteFailed
  bool create_failed = false;   // a group's BASE.new could not be created; the run ends with kExitWriteFailed
  bool unpack_stopped = false;  // unpacking ran out of room: the groups start, the run ends with kExitWriteFailed

  ExitCode exit_code() const {
    return write_failed || create_failed || unpack_stopped ? kExitWriteFailed : kExitSuccess;
  }
};

void store_arguments(Run& run, int argc, char** argv) {
  CommandLine& cmd = run.cmd;
  cmd.arg_count = 0;
  for (int i = 0; i < argc && i < static_cast<int>(kMaxArgs) && argv[i]; ++i) {
    cmd.arg_table[i] = argv[i];
    cmd.arg_count = static_cast<uint32_t>(i + 1);
  }
}

void echo_arguments(Run& run) {
  const CommandLine& cmd = run.cmd;
  for (uint32_t i = 0; i < cmd.arg_count; ++i) std::printf("%u - %s\n", static_cast<unsigned>(i), cmd.arg_table[i]);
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

// Changes into the directory argument, keeping the start directory for the
// names given on the command line, then opens the working directory.
RunStep enter_working_directory(Run& run) {
  CommandLine& cmd = run.cmd;
  if (cmd.directory) {
    if (!cmd.start_dir.keep() || !change_directory(cmd.directory)) {
      console_print(run, LineKind::kError, "Cannot work in %s: %s\r\n", cmd.directory, std::strerror(errno));
      return RunStep::end_with(kExitFailure);
    }
  }
  Directory& dir = run.platform.dir;
  if (dir.fd() < 0 && !dir.open(".")) return cannot_read_directory(run);
  return RunStep::go_on();
}

RunStep open_log(Run& run) {
  const char* path = run.cmd.log_path;
  if (!path) return RunStep::go_on();
  switch (run.report.log.open(run.cmd.start_dir.fd(), path)) {
    case LogFile::Opened::kOpened:
      break;
    case LogFile::Opened::kFailed:
      console_print(run, LineKind::kError, "Cannot open log %s: %s\r\n", path, std::strerror(errno));
      return RunStep::end_with(kExitFailure);
    case LogFile::Opened::kNotRegular:
      console_print(run, LineKind::kError, "Cannot open log %s: not a regular file\r\n", path);
      return RunStep::end_with(kExitFailure);
  }
  log_print(run, LineKind::kEvent, "Ombra %s started in %s\r\n", OMBRA_VERSION, current_directory().c_str());
  return RunStep::go_on();
}

// Where the records live: the state directory named, below a directory of
// its own for this inbound, else ombra.d inside it. A named one that cannot
// be had ends the run before anything is touched.
RunStep choose_state_directory(Run& run) {
  const char* path = run.cmd.state_dir;
  if (!path) {
    run.state.use_inbound(run.platform.dir.fd());
    return RunStep::go_on();
  }
  // The inbound's files in it are named after its absolute path, which
  // must be had.
  const std::string inbound = current_directory();
  if (inbound.empty() || inbound[0] != '/') errno = ENOENT;
  if (inbound.empty() || inbound[0] != '/' || !run.state.use_named(run.cmd.start_dir.fd(), path, inbound)) {
    console_print(run, LineKind::kError, "Cannot use state directory %s: %s\r\n", path, std::strerror(errno));
    return RunStep::end_with(kExitFailure);
  }
  return RunStep::go_on();
}

// Everything up to the catalogue.
RunStep prepare(Run& run, RunOutcome& outcome) {
  if (!run.cmd.quiet) console_print(run, "Ombra General-Purpose .PKT file sorter + filter\r\n");
  if (RunStep step = parse_options(run); !step) return step;
  if (RunStep step = enter_working_directory(run); !step) return step;
  if (RunStep step = open_log(run); !step) return step;
  switch (lock_directory(run.platform.dir)) {
    case LockResult::kLocked:
      break;
    case LockResult::kBusy:
      console_print(run, LineKind::kError, "Another run is working in this directory.\r\n");
      return RunStep::end_with(kExitLocked);
    case LockResult::kFailed: {
      const int error = errno ? errno : EIO;
      console_print(run, "Unable to lock the directory.\r\n");
      report_unattended(run, LineKind::kError, "Unable to lock the directory: %s\r\n", std::strerror(error));
      return RunStep::end_with(kExitLocked);
    }
  }
  if (RunStep step = load_area_list(run); !step) return step;
  if (RunStep step = choose_state_directory(run); !step) return step;
  outcome.changing = true;  // from here on a failure may leave work half done
  if (!recover_leftovers(run)) outcome.write_failed = true;
  if (!recover_unpacking(run)) outcome.write_failed = true;
  if (run.cmd.unpack && !outcome.write_failed) {
    const UnpackStop stop = unpack_bundles(run);
    if (stop == UnpackStop::kFailed) outcome.write_failed = true;
    if (stop == UnpackStop::kNoRoom) outcome.unpack_stopped = true;
  }
  resolve_name_clashes(run);
  return RunStep::go_on();
}

// The outer visitor of a pass: a group's base is left out of later passes,
// whose packet of that name would find its BASE.new taken until the end.
void begin_group(Run& run, const MergeContext& m, RunOutcome& outcome, CatalogueEntry& entry) {
  run.catalogue.left_out.emplace(entry.name);
  if (outcome.write_failed) return;  // no further group starts
  switch (merge_group(m, entry)) {
    case GroupOutcome::kStopped:
      outcome.write_failed = true;
      break;
    case GroupOutcome::kCreateFailed:
      outcome.create_failed = true;
      break;
    case GroupOutcome::kMerged:
    case GroupOutcome::kNotOpened:
      break;
  }
}

// Merges the catalogue group by group and gives the sources that changed
// while they were read their names back. Every file the pass was given that
// still bears its name afterwards (not read, or kept), and every file kept
// or skipped, is left out of later passes, so that no pass reads a file an
// earlier one was given. Returns how many of its sources were consumed.
uint32_t merge_pass(Run& run, RunOutcome& outcome) {
  DirectoryTable& table = run.catalogue;
  std::vector<std::array<char, sizeof(CatalogueEntry::name)>> given(table.count);
  for (uint32_t i = 0; i < table.count; ++i) std::memcpy(given[i].data(), table.entries[i].name, given[i].size());
  const MergeContext m = merge_context(run);
  for_each_entry(
      table, [&run, &m, &outcome](CatalogueEntry& entry) { begin_group(run, m, outcome, entry); }, 0);
  // The last group's end is on the disk before anything is given back.
  if (!settle_closing_group(m)) outcome.write_failed = true;
  keep_changed_sources(m);
  // What was kept or skipped stays for a later run.
  for (const std::string& name : run.files.set_aside) table.left_out.insert(name.substr(0, name.find('.')));
  uint32_t consumed = 0;
  for (uint32_t i = 0; i < table.count; ++i) {
    const char* base = given[i].data();
    if (table.entries[i].name[0] != 0 || run.platform.dir.exists(std::string(base) + "." + run.cmd.packet_ext))
      table.left_out.emplace(base);
    else
      ++consumed;
  }
  return consumed;
}

// Names in the log the areas whose echomail the filter dropped, most
// first (ties in byte order of the tag), at most kNamed of them.
void log_dropped_areas(Run& run) {
  constexpr size_t kNamed = 100;
  const DroppedAreas& dropped = run.counters.dropped_areas;
  std::vector<std::pair<std::string, uint32_t>> areas(dropped.by_area.begin(), dropped.by_area.end());
  std::stable_sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  unsigned long more_messages = static_cast<unsigned long>(dropped.other_messages);
  unsigned long more_areas = static_cast<unsigned long>(dropped.other_areas());
  for (size_t i = 0; i < areas.size(); ++i) {
    if (i < kNamed) {
      log_print(run, LineKind::kEvent, "Dropped %lu messages of area %s: not in the area list\r\n",
                static_cast<unsigned long>(areas[i].second), areas[i].first.c_str());
    } else {
      more_messages += areas[i].second;
      ++more_areas;
    }
  }
  if (more_areas > 0)
    log_print(run, LineKind::kEvent, "Dropped %lu messages of %lu more areas\r\n", more_messages, more_areas);
}

ExitCode run_phases(Run& run, RunOutcome& outcome) {
  if (RunStep step = prepare(run, outcome); !step) return step.exit_code();
  // Passes over the catalogue while one fills it and consumes a source: a
  // spool larger than the catalogue is merged in one run.
  for (bool first = true;; first = false) {
    if (RunStep step = build_catalogue(run); !step) return step.exit_code();
    if (run.catalogue.count == 0) {
      if (!first) break;
      console_print(run, "No files to process.\r\n");
      return outcome.exit_code();
    }
    // A disk that filled while bundles were unpacked starts no group.
    if (outcome.write_failed) break;
    if (first)
      if (RunStep step = allocate_buffers(run); !step) return step.exit_code();
    const uint32_t consumed = merge_pass(run, outcome);
    if (outcome.write_failed || consumed == 0 || run.catalogue.count < kMaxCatalogueEntries) break;
  }
  run.platform.dir.background().wait_all();
  if (run.platform.dir.background().ran_out_of_memory()) {
    // Consumed sources the background could not delete stay, and so do
    // the records that tell the next run they are in.
    console_print(run, LineKind::kError, "Not enough memory.\r\n");
    outcome.write_failed = true;
    run.files.ended_records.clear();
  }
  if (!remove_ended_records(run)) outcome.write_failed = true;
  console_print(run, "\r\nRenaming .NEW files to %s files\r\n", run.cmd.packet_ext);
  const MergeContext m = merge_context(run);
  const auto install = [&m, &outcome](const char* base, uint32_t) {
    if (!install_packet(m, base)) outcome.write_failed = true;
  };
  if (!walk_directory(run, merged_pattern().c_str(), install)) return cannot_read_directory(run).exit_code();
  remove_unfilled_packets(m);
  if (!run.platform.dir.sync()) {
    // The closing renames may not have reached the disk: the next run finds
    // what did not as BASE.new and recovers it, but this run says so.
    const int error = errno ? errno : EIO;
    const std::string name = run.cmd.directory ? run.cmd.directory : current_directory();
    console_print(run, LineKind::kError, "Error writing %s: %s\r\n", name.c_str(), std::strerror(error));
    outcome.write_failed = true;
  }
  print_totals(run);
  return outcome.exit_code();
}

}  // namespace

int run_ombra(Run& run, int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  store_arguments(run, argc, argv);
  classify_arguments(run);
  // Help and the version answer on standard output, before any echo.
  if (const EarlyRequest request = early_request(run); request != EarlyRequest::kNone) {
    answer_early_request(request);
    return kExitSuccess;
  }
  // Under --quiet standard output carries nothing either.
  run.cmd.quiet = wants_quiet(run);
  if (!run.cmd.quiet) echo_arguments(run);
  int code;
  RunOutcome outcome;
  try {
    code = run_phases(run, outcome);
  } catch (const std::bad_alloc&) {
    // Memory ran out where no smaller way on was left. What the run made is
    // whole on the disk or left for the next run, as after a crash.
    console_print(run, LineKind::kError, "Not enough memory.\r\n");
    code = outcome.changing ? kExitWriteFailed : kExitFailure;
  }
  // The records' background work is done before their directory goes.
  run.platform.dir.background().wait_all();
  run.state.remove_empty();
  try {
    log_dropped_areas(run);
  } catch (const std::bad_alloc&) {
    // The log lines are the run's report, not its work: it ends all the same.
  }
  const uint32_t ms = elapsed_ms(run);
  const auto in = static_cast<unsigned long>(run.counters.messages_in);
  const auto out = static_cast<unsigned long>(run.counters.messages_out);
  const auto seconds = static_cast<unsigned long>(ms / 1000), millis = static_cast<unsigned long>(ms % 1000);
  if (code == kExitSuccess)
    log_print(run, LineKind::kEvent, "Ended with exit code %d: %lu messages in, %lu out, %lu.%03lu seconds\r\n", code,
              in, out, seconds, millis);
  else
    log_print(run, LineKind::kError, "Ended with exit code %d: %lu messages in, %lu out, %lu.%03lu seconds\r\n", code,
              in, out, seconds, millis);
  return code;
}

}  // namespace ombra
