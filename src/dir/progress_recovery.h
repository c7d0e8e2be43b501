#pragma once
#include <vector>

#include "dir/packet_files.h"
#include "platform/directory.h"

namespace ombra {

class LinePrinter;
class StateDirectory;

/// Finishes, from their progress records, the groups an interrupted run
/// left: BASE.new and each counted quarantine packet are cut back to what
/// the record counts and terminated, the sources wholly in are deleted, and
/// a source partly in is replaced by a packet of its header and the rest of
/// its messages. A record that does not match the files is reported and
/// removed unused; a file of a record's name that is not one is left alone.
/// The records are read from every state directory of `state`; files of
/// such names among the inbound's own are never read. What remains is
/// recovered as any leftover. `entries` is a listing of the directory; true
/// when the recovery changed the directory.
bool recover_progress(const PacketFiles& files, StateDirectory& state, LinePrinter& out,
                      const std::vector<DirListing>& entries);

}  // namespace ombra
