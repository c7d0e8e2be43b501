#pragma once
#include <cstdint>

#include "dir/dir_entry.h"

namespace ombra {

struct Run;

/// Catalogues every type-2 packet of the working extension and orders the
/// table oldest first. False when the run must end (run.exit_code kExitFailure).
bool build_catalogue(Run& run);

/// Walk visitor that catalogues one file.
void catalogue_file(Run& run, const char* base, uint32_t file_stamp);

/// Orders entries by last-write stamp (unsigned), then by name.
int compare_stamps(const DirEntry& a, const DirEntry& b);

/// A catalogue iteration's visitor; gets the entry's own name field.
using EntryVisitor = void (*)(Run& run, char* name);

/// Visits the live entries in catalogue order (those with `signature` when
/// it is not 0), setting current_entry before each visit. Iterations may be
/// nested; each keeps its own position.
void for_each_entry(Run& run, EntryVisitor visit, uint32_t signature);

}  // namespace ombra
