#pragma once

namespace ombra {

struct Run;

/// The upper-cased argument (in cmd.arg_copy) that begins with `option`
/// ignoring case, the program name included; nullptr when none does.
const char* find_option(Run& run, const char* option);

/// What follows the option and at most one separator (':' '=' '-' ' ') in
/// the matching argument, upper-cased; "" when no argument matches.
const char* option_value(Run& run, const char* option);

/// Sets cmd.packet_ext from /e or -e. False when the run must end: usage was
/// asked for, or the extension is refused; run.exit_code is then kExitFailure.
bool parse_options(Run& run);

/// Prints the usage text and sets exit code 1.
void print_usage(Run& run);

}  // namespace ombra
