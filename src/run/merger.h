#pragma once
#include <cstdint>

#include "console/console_print.h"
#include "dir/packet_files.h"

namespace ombra {

class Clock;
class StateDirectory;
struct AreaList;
struct Buffers;
struct CatalogueEntry;
struct Counters;
struct DirectoryTable;
struct RunFiles;

/// What the merge of the groups works with: the parts of the run it is
/// handed, and nothing more of it.
struct MergeContext {
  PacketFiles files;          // the directory and the working extension
  DirectoryTable& catalogue;  // the pass's sources, consumed as they are read
  Buffers& buffers;           // the loads: the master buffer, the stream buffers, the index
  const AreaList& areas;      // the echomail filter
  ConsoleOutput out;          // the run's console lines
  Clock& clock;               // for each group's time spent
  StateDirectory& state;      // where the groups' progress records go
  Counters& counters;         // messages in and out, the areas dropped, the run's start
  RunFiles& run_files;        // the BASE.new files made, the packets set aside, the records of ended groups
};

/// How the merge of a group ended.
enum class GroupOutcome {
  kMerged,        // its BASE.new is whole and its sources consumed
  kNotOpened,     // its first packet could not be read: nothing was made
  kCreateFailed,  // its BASE.new could not be created: the run ends with kExitWriteFailed
  kStopped,       // a write failed and the group stopped: no further group starts
};

/// Builds the merged packet BASE.new of the group that `entry` begins, with
/// the group's state made fresh for it: reads every source of the catalogue
/// with its signature.
GroupOutcome merge_group(const MergeContext& m, CatalogueEntry& entry);

/// Settles the group whose end is still on its way to the disk, if any:
/// its BASE.new is closed once its sync succeeded; where that failed, the
/// group stops as after any failed sync. False when it stopped: no further
/// group starts.
bool settle_closing_group(const MergeContext& m);

/// Closing pass: gives a BASE.new that this run made the name BASE.<ext>.
/// False when it could take neither that name nor a free one.
bool install_packet(const MergeContext& m, const char* base);

/// After the closing pass: removes the BASE.new files this run made that
/// hold no message (every message filtered out) and stayed uninstalled.
void remove_unfilled_packets(const MergeContext& m);

/// Gives every consumed source that changed while it was read, and so was
/// not deleted, a name of the working extension again ("Kept").
void keep_changed_sources(const MergeContext& m);

}  // namespace ombra
