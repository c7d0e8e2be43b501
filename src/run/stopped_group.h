#pragma once
#include <cstdint>

#include "dir/packet_files.h"

namespace ombra {

class LinePrinter;
struct Group;

/// Brings a group that stopped on a failed write, sync or rename to what
/// the synced entries of its progress record say, as a recovery after a
/// crash at this moment would: BASE.new and each counted quarantine
/// packet are cut back to their counted size and terminated (an uncounted
/// quarantine packet goes), the sources wholly in are deleted, a source
/// partly in is replaced by a packet of its header and the rest of its
/// messages, and every other consumed source gets its packet name back. So
/// no message is repeated, where the disk has room for the replacements;
/// where it has not, the source is kept whole, "Kept ... as ...: some of
/// its messages are merged already", and only those messages come twice.
/// `messages_out` is set to the run's count of messages in what BASE.new
/// keeps.
enum class StoppedGroup {
  kUnrecorded,  // no record, or what it says cannot be told: nothing changed,
                // and the caller cuts back to what last reached the disk
  kSettled,     // all of it on the disk; the record goes with the others
  kForRecovery,  // a cut may not have reached the disk: the record stays, and
                 // BASE.new keeps its name, for the next run's recovery to cut again
};
StoppedGroup stop_as_recorded(const PacketFiles& files, LinePrinter& out, Group& g, uint32_t* messages_out);

}  // namespace ombra
