#pragma once
#include <cstdint>

#include "platform/working_directory.h"

namespace ombra {

struct Run;

inline constexpr uint32_t kMaxArgs = 50;

/// The stored arguments and what the options made of them.
struct CommandLine {
  const char* arg_table[kMaxArgs] = {};
  uint32_t arg_count = 0;
  char arg_copy[128] = {};   // upper-cased copy of the argument examined last
  char packet_ext[80] = {};  // working extension, upper case, no full stop
  bool is_directory[kMaxArgs] = {};  // the argument names an existing directory
  const char* directory = nullptr;   // the directory to work in; null: the current one
  const char* area_list = nullptr;   // the area list named; null: AREAS.BBS of the directory
  bool no_areas = false;             // no area list is read: the filter is off
  const char* log_path = nullptr;    // the log to append to; null: none
  bool quiet = false;                // the console shows only the lines that report a problem
  bool unpack = false;               // bundles are unpacked before the catalogue is built
  StartDirectory start_dir;          // where the names given are taken from
};

/// Marks the arguments after the program name that name an existing
/// directory: they are directory arguments, never options.
void find_directory_arguments(Run& run);

/// True when -q or --quiet is among the arguments; looked for before the
/// banner, which it leaves out.
bool wants_quiet(Run& run);

/// The upper-cased argument (in cmd.arg_copy) that begins with `option`
/// ignoring case, among the arguments after the program name that are not
/// directory arguments; nullptr when none does.
const char* find_option(Run& run, const char* option);

/// What follows the option and at most one separator (':' '=' '-' ' ') in
/// the matching argument, upper-cased; "" when no argument matches.
const char* option_value(Run& run, const char* option);

/// Reads the options into cmd: the extension from /e or -e, the directory,
/// the area list, the log and the flags. False when the run must end: usage
/// or the version was asked for, an argument is neither an option nor a
/// directory, or the extension is refused; run.exit_code then says how.
bool parse_options(Run& run);

/// Prints the usage text and sets exit code 1.
void print_usage(Run& run);

}  // namespace ombra
