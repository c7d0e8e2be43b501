#pragma once
#include <cstdint>

#include "platform/working_directory.h"
#include "run/run_step.h"

namespace ombra {

struct Run;

inline constexpr uint32_t kMaxArgs = 50;

/// What an argument after the program name is.
enum class ArgRole : uint8_t {
  kOption,     // an option, or an argument that is none (refused)
  kValue,      // the value of the option before it (--log FILE)
  kDirectory,  // the directory to work in
};

/// What the command line asks for before anything is echoed.
enum class EarlyRequest {
  kNone,     // a run (usage by /? or -? included)
  kHelp,     // -h, --help: the usage on standard output
  kVersion,  // -V, --version: the version on standard output
};

/// The stored arguments and what the options made of them.
struct CommandLine {
  const char* arg_table[kMaxArgs] = {};
  uint32_t arg_count = 0;
  char arg_copy[128] = {};   // upper-cased copy of the argument examined last
  char packet_ext[80] = {};  // working extension, upper case, no full stop
  ArgRole role[kMaxArgs] = {};       // what each argument is
  const char* directory = nullptr;   // the directory to work in; null: the current one
  const char* area_list = nullptr;   // the area list named; null: AREAS.BBS of the directory
  bool no_areas = false;             // no area list is read: the filter is off
  const char* log_path = nullptr;    // the log to append to; null: none
  const char* state_dir = nullptr;   // the state directory named; null: the default one
  bool quiet = false;                // the console shows only the lines that report a problem
  bool unpack = false;               // bundles are unpacked before the catalogue is built
  StartDirectory start_dir;          // where the names given are taken from
};

/// Tells what each argument after the program name is: after "--" only the
/// directory; the argument after --log, --areas or --state is its value;
/// one that names an existing directory or reads as a path (see
/// reads_as_path) is the directory; any other is an option, or refused as
/// one.
void classify_arguments(Run& run);

/// True for an argument that begins with '/', holds a second '/', and has
/// no '=' or ':' before that second one: a path (/var/spool/ftn/inb),
/// never an option (/a=/etc/areas.bbs).
bool reads_as_path(const char* arg);

/// -h, --help, -V or --version, whichever comes first, unless /? or -?
/// asks for the usage on the console; looked for before the echo.
EarlyRequest early_request(Run& run);

/// Writes the usage text (LF line ends) or the version to standard output.
void answer_early_request(EarlyRequest request);

/// True when -q or --quiet is among the options; looked for before the
/// echo and the banner, which it leaves out.
bool wants_quiet(Run& run);

/// The upper-cased argument (in cmd.arg_copy) that begins with `option`
/// ignoring case, among the options after the program name; nullptr when
/// none does.
const char* find_option(Run& run, const char* option);

/// What follows the option and at most one separator (':' '=' '-' ' ') in
/// the matching argument, upper-cased; "" when no argument matches.
const char* option_value(Run& run, const char* option);

/// Reads the options into cmd: the extension from /e or -e, the directory,
/// the area list, the log, the state directory and the flags. The run ends
/// with kExitFailure when usage was asked for, an argument is neither an
/// option nor a directory, or the extension is refused.
RunStep parse_options(Run& run);

/// Prints the usage text on the console.
void print_usage(Run& run);

}  // namespace ombra
