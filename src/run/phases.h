#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bundle/bundles.h"
#include "run/merger.h"
#include "run/run_step.h"

namespace ombra {

struct CatalogueEntry;
struct DirListing;
struct Run;

// The phases below the run as the run works through them. Each builds what
// its phase is handed from the run and returns what the phase reports: the
// exit code of a run that ends, a write that failed.

/// Reads the area list into run.areas. The run ends with kExitFailure or
/// kExitTooManyAreas when it cannot be had.
RunStep load_area_list(Run& run);

/// Brings back what an interrupted run left, into run.files.recovered.
/// False when a write of recovery failed: like any failed write, that
/// stops the run before a group starts, with exit code 3.
bool recover_leftovers(Run& run);

/// Finishes the groups of the progress records among `entries`; true when
/// the directory changed.
bool recover_progress(Run& run, const std::vector<DirListing>& entries);

/// Gives every packet whose name clashes with another's a free name.
void resolve_name_clashes(Run& run);

/// Takes back what an interrupted unpacking left. False when its record
/// could not be written, which stops the run like a failed write.
bool recover_unpacking(Run& run);

/// Unpacks the bundles of the directory; says whether a write failed for
/// lack of room or inodes (the groups start) or otherwise (none starts).
UnpackStop unpack_bundles(Run& run);

/// Fills run.catalogue for a pass. The run ends with kExitFailure when it
/// cannot be built.
RunStep build_catalogue(Run& run);

/// Ends the run over a working directory that cannot be read (errno says
/// why): "Unable to open directory" on standard output unless quiet, the
/// reason on the console, exit code 1.
RunStep cannot_read_directory(Run& run);

/// Visits the live entries of run.catalogue (see for_each_entry of the
/// catalogue).
void for_each_entry(Run& run, void (*visit)(Run& run, CatalogueEntry& entry), uint32_t signature);

/// Walks the working directory (see walk_directory of the walker). False
/// when it cannot be read.
bool walk_directory(Run& run, const char* pattern,
                    const std::function<void(const char* base, uint32_t file_stamp)>& visit, size_t head_size = 0);

/// What the merge of the groups works with, from the run (see merger.h).
MergeContext merge_context(Run& run);

/// Removes the progress records of the groups that ended (see
/// remove_ended_records of the group progress). False when the disk failed
/// a finished group's last entry.
bool remove_ended_records(Run& run);

/// Gives a file of group `base` a packet name back (see give_back of the
/// leftovers).
std::string give_back(Run& run, const std::string& from, const std::string& base);

/// A free eight-hex-digit packet name (see free_packet_name of the
/// leftovers).
std::string free_packet_name(Run& run, uint32_t& next);

}  // namespace ombra
