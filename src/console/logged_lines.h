#pragma once
// Every line that reaches the log (and, when it reports a problem, the quiet
// console), with its kind: the mark a sysop greps for. Each is printed with
// this kind and this format where it happens; a test holds this list
// against the code, so that a line cannot be added, dropped or given
// another kind without the list saying so.
#include "common/line_kind.h"

namespace ombra {

struct LoggedLine {
  LineKind kind;
  const char* format;
};

inline constexpr LoggedLine kLoggedLines[] = {
    // '!': the exit code is not 0, or the run ends early.
    {LineKind::kError, "Invalid extension: %s\r\n"},
    {LineKind::kError, "Unknown option: %s\r\n"},
    {LineKind::kError, "Not a directory or option: %s\r\n"},
    {LineKind::kError, "Only one directory may be given: %s\r\n"},
    {LineKind::kError, "An area list cannot be named with --no-areas: %s\r\n"},
    {LineKind::kError, "Cannot work in %s: %s\r\n"},
    {LineKind::kError, "Cannot open log %s: %s\r\n"},
    {LineKind::kError, "Cannot open log %s: not a regular file\r\n"},
    {LineKind::kError, "Cannot read directory %s: %s\r\n"},
    {LineKind::kError, "Cannot use state directory %s: %s\r\n"},
    {LineKind::kError, "Another run is working in this directory.\r\n"},
    {LineKind::kError, "Unable to lock the directory: %s\r\n"},
    {LineKind::kError, "Cannot open area list %s: %s\r\n"},
    {LineKind::kError, "Maximum AREAS.BBS limit is 10000 areas.  Aborting.\r\n"},
    {LineKind::kError, "* Could not allocate buffer for AREAS.BBS\r\n"},
    {LineKind::kError, "Could not allocate directory information table\r\n"},
    {LineKind::kError, "Not enough memory.\r\n"},
    {LineKind::kError, "* Not enough conventional ram to hold indexes.  Aborting..\r\n"},
    {LineKind::kError, "Error creating %s.new: %s\r\n"},
    {LineKind::kError, "Error writing %s: %s\r\n"},
    {LineKind::kError, "Cannot rename %s to %s: %s\r\n"},
    {LineKind::kError, "Ended with exit code %d: %lu messages in, %lu out, %lu.%03lu seconds\r\n"},
    // '?': damaged, refused or held-back input that the run dealt with.
    {LineKind::kWarning, "Recovered %s as %s\r\n"},
    {LineKind::kWarning, "Progress record %s does not match; recovering without it\r\n"},
    {LineKind::kWarning, "Cannot unpack %s: %s\r\n"},
    {LineKind::kWarning, "Renamed %s to %s (name clash)\r\n"},
    {LineKind::kWarning, "Filename: %s.%s is too long; DOS name limitations are in effect.\r\n"},
    {LineKind::kWarning, "Skipped %s: it is being written\r\n"},
    {LineKind::kWarning, "Cannot read %s: %s\r\n"},
    {LineKind::kWarning, "Could not open %s: %s\r\n"},
    {LineKind::kWarning, "Can not open %s: %s\r\n"},
    {LineKind::kWarning, "Resynchronizing (grunged pkt?): from %lu to %lu of %s\r\n"},
    {LineKind::kWarning, "Truncated message at offset %lu of %s dropped\r\n"},
    {LineKind::kWarning, "Quarantined message at offset %lu of %s (%s)\r\n"},
    {LineKind::kWarning, "Error reading %s: %s\r\n"},
    {LineKind::kWarning, "Kept %s as %s: it changed while it was read\r\n"},
    {LineKind::kWarning, "Kept %s as %s: some of its messages are merged already\r\n"},
    // '+': the rest that the log keeps.
    {LineKind::kEvent, "Ombra %s started in %s\r\n"},
    {LineKind::kEvent, "Unpacked %s: %lu packets\r\n"},
    {LineKind::kEvent, "Group %s: %lu packets, %lu messages in, %lu out\r\n"},
    {LineKind::kEvent, "Dropped %lu messages of area %s: not in the area list\r\n"},
    {LineKind::kEvent, "Dropped %lu messages of %lu more areas\r\n"},
    {LineKind::kEvent, "Ended with exit code %d: %lu messages in, %lu out, %lu.%03lu seconds\r\n"},
};

}  // namespace ombra
