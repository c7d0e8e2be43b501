#pragma once

namespace ombra {

/// What a console line is to the quiet console and the log, given by the
/// call that prints it. The log marks each kind it keeps as binkd does.
enum class LineKind {
  kPlain,    // the console only: progress, counts, the run's ordinary course
  kEvent,    // also the log, marked '+': the start, groups, unpacked bundles, the end
  kWarning,  // also the quiet console and the log, marked '?': damaged,
             // refused or held-back input that the run dealt with
  kError,    // also the quiet console and the log, marked '!': a line that
             // makes the exit code other than 0 or ends the run early
};

/// The mark that begins a log line of `kind`.
inline char log_mark(LineKind kind) {
  switch (kind) {
    case LineKind::kError:
      return '!';
    case LineKind::kWarning:
      return '?';
    default:
      return '+';
  }
}

/// True for the lines that make the exit code other than 0.
inline bool is_error(LineKind kind) { return kind == LineKind::kError; }

/// True for the lines that report a problem: the quiet console shows them.
inline bool reports_problem(LineKind kind) { return kind == LineKind::kWarning || kind == LineKind::kError; }

}  // namespace ombra
