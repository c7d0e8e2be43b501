/*
 * Adapts the one Run object to narrower functions that do the work. Each wrapper picks the
 * directory, options, state directory and printer its phase needs out of the run, calls the
 * overload of the same name that takes them, and turns the answer into what the caller acts on.
 * Results pass between phases through the run itself: recovery adds to run.files.recovered, which
 * the catalogue build is then handed, and the catalogue it fills is what for_each_entry visits.
 */
#include "run/phases.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "areas/area_list.h"
#include "bundle/bundles.h"
#include "common/file_roles.h"
#include "dir/catalogue.h"
#include "dir/leftovers.h"
#include "dir/progress_recovery.h"
#include "dir/walker.h"
#include "platform/working_directory.h"
#include "run/group_progress.h"
#include "run/run.h"
#include "run/run_printer.h"

namespace ombra {
namespace {

PacketFiles packet_files(Run& run) { return PacketFiles{run.platform.dir, run.cmd.packet_ext}; }

}  // namespace

// Falls back to the working directory's descriptor only while nothing is chosen, so a directory
// picked by the options stays. Reach the records through here, since run.state alone may not be
// set yet.
StateDirectory& state_of(Run& run) {
  if (!run.state.chosen()) run.state.use_inbound(run.platform.dir.fd());
  return run.state;
}

RunStep load_area_list(Run& run) {
  // Returns before run.areas is touched, so no trouble with an area list can end the run.
  if (run.cmd.no_areas) {
    console_print(run, "\xFE No area list read (--no-areas), message filter OFF\r\n");
    return RunStep::go_on();
  }
  RunPrinter out(console_output(run));
  const AreaListSource source{
      .dir = run.platform.dir,
      .named = run.cmd.area_list,
      .start_dir_fd = run.cmd.start_dir.fd(),
      .allocator = run.platform.allocator,
      .out = out,
  };
  switch (load_area_list(source, run.areas)) {
    case AreaListLoad::kLoaded:
      return RunStep::go_on();
    case AreaListLoad::kFailed:
      return RunStep::end_with(kExitFailure);
    case AreaListLoad::kTooManyAreas:
      return RunStep::end_with(kExitTooManyAreas);
  }
  // The switch has no default, so a compiler can warn about a new enumerator; a value outside the
  // enum ends the run instead of going on without areas.
  return RunStep::end_with(kExitFailure);
}

bool recover_leftovers(Run& run) {
  RunPrinter printer(console_output(run));
  // The watch sits between recovery and the printer because error lines passing through it are the
  // only sign of failure used here.
  ErrorWatch out(printer);
  recover_leftovers(packet_files(run), state_of(run), out, run.files.recovered);
  // What recovery could not write it reports as an error.
  return !out.error_printed();
}

bool recover_progress(Run& run, const std::vector<DirListing>& entries) {
  RunPrinter out(console_output(run));
  return recover_progress(packet_files(run), state_of(run), out, entries);
}

void resolve_name_clashes(Run& run) {
  RunPrinter out(console_output(run));
  resolve_name_clashes(packet_files(run), out);
}

bool recover_unpacking(Run& run) {
  // errno is read straight after the failed call, and zero is shown as EIO so that the line still
  // names an error.
  if (recover_unpacking(run.platform.dir, state_of(run))) return true;
  // Like any failed write of recovery, this stops the run before a bundle
  // is unpacked or a group starts, with exit code 3.
  console_print(run, LineKind::kError, "Error writing %s: %s\r\n", kUnpackRecordName, std::strerror(errno ? errno : EIO));
  return false;
}

UnpackStop unpack_bundles(Run& run) {
  RunPrinter out(console_output(run));
  // Passed by reference as the result; it stays kNone unless unpacking sets it.
  UnpackStop stop = UnpackStop::kNone;
  unpack_bundles(packet_files(run), state_of(run), out, stop, run.counters.started_at);
  return stop;
}

RunStep build_catalogue(Run& run) {
  RunPrinter out(console_output(run));
  const CatalogueInputs in{
      .files = packet_files(run),
      .out = out,
      .allocator = run.platform.allocator,
      .started_at = run.counters.started_at,
      .recovered = run.files.recovered,
      .set_aside = run.files.set_aside,
      .table = run.catalogue,
  };
  switch (build_catalogue(in)) {
    case CatalogueBuild::kBuilt:
      return RunStep::go_on();
    case CatalogueBuild::kNoStorage:
      return RunStep::end_with(kExitFailure);
    case CatalogueBuild::kUnreadable:
      // Nothing that can change errno may come between the failed build and this call, which takes
      // its reason from there.
      return cannot_read_directory(run);
  }
  return RunStep::end_with(kExitFailure);
}

RunStep cannot_read_directory(Run& run) {
  // Saved first, because the printing and current_directory() below may overwrite errno.
  const int error = errno ? errno : EIO;
  RunPrinter(console_output(run)).print_standard_output("Unable to open directory\r\n");
  const std::string name = run.cmd.directory ? run.cmd.directory : current_directory();
  console_print(run, LineKind::kError, "Cannot read directory %s: %s\r\n", name.c_str(), std::strerror(error));
  return RunStep::end_with(kExitFailure);
}

void for_each_entry(Run& run, void (*visit)(Run& run, CatalogueEntry& entry), uint32_t signature) {
  // The visitor is a plain function pointer and cannot carry the run, so the lambda supplies it.
  for_each_entry(
      run.catalogue, [&run, visit](CatalogueEntry& entry) { visit(run, entry); }, signature);
}

bool walk_directory(Run& run, const char* pattern,
                    const std::function<void(const char* base, uint32_t file_stamp)>& visit, size_t head_size) {
  RunPrinter out(console_output(run));
  return walk_directory(
      run.platform.dir, pattern, out, [&visit](const char* base, const FileFacts& facts) { visit(base, facts.stamp); },
      head_size);
}

MergeContext merge_context(Run& run) {
  return MergeContext{
      .files = packet_files(run),
      .catalogue = run.catalogue,
      .buffers = run.buffers,
      .areas = run.areas,
      .out = console_output(run),
      .clock = run.platform.clock,
      .state = state_of(run),
      .counters = run.counters,
      .run_files = run.files,
  };
}

bool remove_ended_records(Run& run) {
  return remove_ended_records(run.platform.dir, run.files.ended_records, console_output(run));
}

std::string give_back(Run& run, const std::string& from, const std::string& base) {
  return give_back(packet_files(run), from, base);
}

// The caller's counter goes on by reference, so a change the search makes to it lasts into the
// next call.
std::string free_packet_name(Run& run, uint32_t& next) { return free_packet_name(packet_files(run), next); }

}  // namespace ombra
