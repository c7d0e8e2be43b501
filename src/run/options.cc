#include "run/options.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bundle/bundle_name.h"
#include "common/ascii.h"
#include "common/file_roles.h"
#include "platform/working_directory.h"
#include "run/run.h"

namespace ombra {
namespace {

// The usage text, one line each; the console gets it with CR LF line
// ends, standard output (--help) with LF.
constexpr const char* kUsageLines[] = {
    "Ombra.Exe Options:",
    " /e=PKT    Specifies you are working with .PKT files",
    " /e=QQQ    Specifies you are working with .QQQ files",
    " DIR       Works in directory DIR instead of the current one",
    "           (a one-part path such as /echo: write /echo/ or -- /echo)",
    " /a=FILE   Reads the area list from FILE instead of AREAS.BBS (--areas FILE)",
    " --no-areas  Reads no area list: the filter is off",
    " --log FILE  Appends what the run does to the log FILE (--log=FILE)",
    " --state DIR Keeps the run's records in DIR (--state=DIR)",
    " -q        Prints only the lines that report a problem (--quiet)",
    " /u        Unpacks ARCmail bundles first (--unpack)",
    " -V        Shows the version (--version)",
    " /?        Shows this text (-?, -h, --help)",
    " --        Ends the options: the next argument is the directory",
};

// Copies at most `size` - 1 bytes and always terminates.
void copy_text(char* dst, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

bool begins_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Extensions that would make the tool's own files (merged, consumed,
// quarantined, progress records) look like packets, or
// that would leave the directory.
// With --unpack, a bundle's extension too: its packets would be unpacked
// over and over.
bool extension_refused(const char* ext, bool unpack) {
  return std::strlen(ext) > 70 || std::strchr(ext, '/') != nullptr || is_reserved_extension(ext) ||
         (unpack && is_bundle_extension(ext));
}

// Copies argument `i`, as examined (its first 127 characters), upper-cased
// into arg_copy.
const char* examined(CommandLine& cmd, uint32_t i) {
  copy_text(cmd.arg_copy, sizeof cmd.arg_copy, cmd.arg_table[i]);
  upper_text(cmd.arg_copy);
  return cmd.arg_copy;
}

// Argument `i` when it is an option, examined; else nullptr.
const char* option_argument(CommandLine& cmd, uint32_t i) {
  return cmd.role[i] == ArgRole::kOption ? examined(cmd, i) : nullptr;
}

bool is_one_of(const char* arg, std::initializer_list<const char*> options) {
  for (const char* option : options)
    if (std::strcmp(arg, option) == 0) return true;
  return false;
}

// The options that take the next argument as their value (upper case).
bool takes_next_value(const char* arg) { return is_one_of(arg, {"--LOG", "--AREAS", "--STATE"}); }

// True when some option is one of `options` (upper case) whole.
bool has_whole_option(CommandLine& cmd, std::initializer_list<const char*> options) {
  for (uint32_t i = 1; i < cmd.arg_count; ++i) {
    const char* arg = option_argument(cmd, i);
    if (arg && is_one_of(arg, options)) return true;
  }
  return false;
}

enum class Option { kNone, kHandled, kAreas, kNoAreas, kLog, kState, kQuiet, kUnpack };

// What option `i` is, and for the options that name a file, where the name
// begins in the argument as written (case and length kept), or in the next
// argument for --log FILE and the like.
Option option_of(CommandLine& cmd, uint32_t i, const char** value) {
  const char* arg = examined(cmd, i);
  const char* written = cmd.arg_table[i];
  *value = nullptr;
  if (begins_with(arg, "/?") || begins_with(arg, "-?") || begins_with(arg, "/E") || begins_with(arg, "-E"))
    return Option::kHandled;
  if (is_one_of(arg, {"-H", "--HELP", "-V", "--VERSION", "--"})) return Option::kHandled;
  if (is_one_of(arg, {"-Q", "--QUIET"})) return Option::kQuiet;
  if (is_one_of(arg, {"/U", "--UNPACK"})) return Option::kUnpack;
  if (is_one_of(arg, {"--NO-AREAS"})) return Option::kNoAreas;
  Option named = Option::kNone;
  if (takes_next_value(arg)) {
    named = std::strcmp(arg, "--LOG") == 0     ? Option::kLog
            : std::strcmp(arg, "--AREAS") == 0 ? Option::kAreas
                                               : Option::kState;
    *value = i + 1 < cmd.arg_count && cmd.role[i + 1] == ArgRole::kValue ? cmd.arg_table[i + 1] : "";
  } else if (begins_with(arg, "--AREAS=")) {
    named = Option::kAreas;
    *value = written + 8;
  } else if (begins_with(arg, "--LOG=")) {
    named = Option::kLog;
    *value = written + 6;
  } else if (begins_with(arg, "--STATE=")) {
    named = Option::kState;
    *value = written + 8;
  } else if (begins_with(arg, "/A") || begins_with(arg, "-A")) {
    named = Option::kAreas;
    *value = written + 2;
    if (**value == ':' || **value == '=' || **value == '-' || **value == ' ') ++*value;
  }
  // An option without its file name is none.
  return named != Option::kNone && **value != 0 ? named : Option::kNone;
}

// Ends the run over an argument that is neither an option nor the
// directory, once its line is printed.
RunStep refuse_argument(Run& run) {
  print_usage(run);
  return RunStep::end_with(kExitFailure);
}

// Takes the option of argument `i` into cmd; one that is none ends the run.
RunStep take_option(Run& run, uint32_t i) {
  CommandLine& cmd = run.cmd;
  const char* arg = cmd.arg_table[i];
  const char* value = nullptr;
  switch (option_of(cmd, i, &value)) {
    case Option::kHandled:
      break;
    case Option::kAreas:
      cmd.area_list = value;
      break;
    case Option::kNoAreas:
      cmd.no_areas = true;
      break;
    case Option::kLog:
      cmd.log_path = value;
      break;
    case Option::kState:
      cmd.state_dir = value;
      break;
    case Option::kQuiet:  // looked for before the echo (wants_quiet)
      break;
    case Option::kUnpack:
      cmd.unpack = true;
      break;
    case Option::kNone:
      if (arg[0] == '/' || arg[0] == '-')
        console_print(run, LineKind::kError, "Unknown option: %s\r\n", arg);
      else
        console_print(run, LineKind::kError, "Not a directory or option: %s\r\n", arg);
      return refuse_argument(run);
  }
  return RunStep::go_on();
}

// The working extension from /e or -e (.PKT without), upper case, without
// its full stop; a refused one ends the run.
RunStep take_extension(Run& run) {
  // The value is judged whole (as examined) before it goes into packet_ext,
  // so a refusal names it as given.
  char ext[sizeof run.cmd.arg_copy] = {};
  if (find_option(run, "/e")) copy_text(ext, sizeof ext, option_value(run, "/e"));
  if (find_option(run, "-e")) copy_text(ext, sizeof ext, option_value(run, "-e"));
  if (ext[0] == 0) copy_text(ext, sizeof ext, ".PKT");
  if (ext[0] == '.') std::memmove(ext, ext + 1, std::strlen(ext));
  upper_text(ext);
  if (extension_refused(ext, run.cmd.unpack)) {
    console_print(run, LineKind::kError, "Invalid extension: %s\r\n", ext);
    return RunStep::end_with(kExitFailure);
  }
  copy_text(run.cmd.packet_ext, sizeof run.cmd.packet_ext, ext);
  return RunStep::go_on();
}

}  // namespace

bool reads_as_path(const char* arg) {
  if (arg[0] != '/') return false;
  const char* second = std::strchr(arg + 1, '/');
  if (!second) return false;
  for (const char* p = arg; p < second; ++p)
    if (*p == '=' || *p == ':') return false;
  return true;
}

void classify_arguments(Run& run) {
  CommandLine& cmd = run.cmd;
  bool options_ended = false;
  for (uint32_t i = 1; i < cmd.arg_count; ++i) {
    const char* arg = cmd.arg_table[i];
    ArgRole& role = cmd.role[i];
    if (options_ended) {
      role = ArgRole::kDirectory;
    } else if (cmd.role[i - 1] == ArgRole::kOption && i > 1 && takes_next_value(examined(cmd, i - 1))) {
      role = ArgRole::kValue;
    } else if (std::strcmp(arg, "--") == 0) {
      role = ArgRole::kOption;
      options_ended = true;
    } else if (reads_as_path(arg) || names_directory(arg)) {
      role = ArgRole::kDirectory;
    } else {
      role = ArgRole::kOption;
    }
  }
}

EarlyRequest early_request(Run& run) {
  // /? and -? keep their usage on the console, after the echo and banner.
  if (find_option(run, "/?") || find_option(run, "-?")) return EarlyRequest::kNone;
  CommandLine& cmd = run.cmd;
  for (uint32_t i = 1; i < cmd.arg_count; ++i) {
    const char* arg = option_argument(cmd, i);
    if (!arg) continue;
    if (is_one_of(arg, {"-H", "--HELP"})) return EarlyRequest::kHelp;
    if (is_one_of(arg, {"-V", "--VERSION"})) return EarlyRequest::kVersion;
  }
  return EarlyRequest::kNone;
}

void answer_early_request(EarlyRequest request) {
  std::string text;
  if (request == EarlyRequest::kVersion) text = std::string("ombra ") + OMBRA_VERSION + "\n";
  if (request == EarlyRequest::kHelp)
    for (const char* line : kUsageLines) text.append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool wants_quiet(Run& run) { return has_whole_option(run.cmd, {"-Q", "--QUIET"}); }

const char* find_option(Run& run, const char* option) {
  char wanted[128];
  copy_text(wanted, sizeof wanted, option);
  upper_text(wanted);
  size_t wanted_len = std::strlen(wanted);
  CommandLine& cmd = run.cmd;
  // The program name is never an option: /etc/fido/ombra is not /e.
  for (uint32_t i = 1; i < cmd.arg_count; ++i) {
    const char* arg = option_argument(cmd, i);
    if (arg && std::strncmp(arg, wanted, wanted_len) == 0) return cmd.arg_copy;
  }
  return nullptr;
}

const char* option_value(Run& run, const char* option) {
  const char* p = find_option(run, option);
  if (!p) return "";
  p += std::strlen(option);
  if (*p == ':' || *p == '=' || *p == '-' || *p == ' ') ++p;
  return p;
}

void print_usage(Run& run) {
  for (const char* line : kUsageLines) console_print(run, "%s\r\n", line);
}

RunStep parse_options(Run& run) {
  CommandLine& cmd = run.cmd;
  if (find_option(run, "/?") || find_option(run, "-?")) {
    print_usage(run);
    return RunStep::end_with(kExitFailure);
  }
  for (uint32_t i = 1; i < cmd.arg_count; ++i) {
    const char* arg = cmd.arg_table[i];
    if (cmd.role[i] == ArgRole::kValue) continue;  // taken with its option
    if (cmd.role[i] == ArgRole::kDirectory) {
      if (cmd.directory) {
        console_print(run, LineKind::kError, "Only one directory may be given: %s\r\n", arg);
        return refuse_argument(run);
      }
      cmd.directory = arg;
      continue;
    }
    if (RunStep step = take_option(run, i); !step) return step;
  }
  // A list named and no list at all cannot both hold.
  if (cmd.no_areas && cmd.area_list) {
    console_print(run, LineKind::kError, "An area list cannot be named with --no-areas: %s\r\n", cmd.area_list);
    return refuse_argument(run);
  }
  return take_extension(run);
}

}  // namespace ombra
