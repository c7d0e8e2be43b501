#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console_print.h"
#include "packet/progress_record.h"
#include "platform/directory.h"

namespace ombra {

class StateDirectory;
struct Group;

// The merge's side of the progress record: a synced account, after each
// flush that deletes sources, of what BASE.new and the quarantine packets
// hold on the disk and how far each source is in, so that a recovery after
// a crash repeats no message. Each function that can fail returns false
// with the record's error kept, and the caller stops the group.

/// Progress records of ended groups, by name: removed before the run's
/// closing, held open until then.
using EndedRecords = std::vector<std::pair<std::string, std::shared_ptr<ProgressRecord>>>;

/// What the group's progress record needs of the group beside its files:
/// exactly once after a crash, what a recovery needs to know of it.
struct GroupProgress {
  std::shared_ptr<ProgressRecord> record;  // the group's progress record, when it has one
  std::vector<CountedPacket> quarantined;  // named quarantine packets, as last counted
  // BASE.new's size as each entry counts it, with messages_out then: what a
  // stopped group keeps of it is what a synced entry counts.
  std::vector<std::pair<uint64_t, uint32_t>> counted;
};

/// BASE.new as an entry counts it: the size of its header and messages,
/// without the terminator, and the CRC-32 of those bytes (0 when it cannot
/// be told), as a step that gives it once those bytes are written: the
/// thread that writes BASE.new takes them in as it writes them.
struct CountedOutput {
  uint64_t size = 0;
  std::function<std::optional<uint32_t>()> crc;
};
/// BASE.new as written so far.
CountedOutput counted_output(const Group& g);

/// Starts the record of the group whose BASE.new was just created, in
/// `state`; its first sync goes to `dir`'s background work. When the
/// record's name belongs to another program's file, the group goes on
/// without one, as runs did before records were kept. Here and below,
/// `messages_out` is the run's count of messages written when BASE.new is
/// as the entry counts it.
/// With `many_sources`, BASE.new is synced once beside the record's first
/// sync, while it holds no load.
bool start_group_progress(Directory& dir, StateDirectory& state, Group& g, int new_fd, uint32_t messages_out,
                          bool many_sources);

/// Whether the group keeps a record, and the error of its record's failed
/// write or sync (0 when none failed).
bool keeps_progress(const GroupProgress& progress);
int progress_error(const GroupProgress& progress);

/// A step for the background sync: the record's first entry reaches the
/// disk, unless that sync was made already; empty when nothing is owed.
std::function<int()> first_sync_step(GroupProgress& progress);

/// The record's work beside BASE.new's background sync: before it, the
/// record's first entry reaches the disk, once; after it, an entry for
/// BASE.new as it is then (`new_size` bytes without the terminator), the
/// counted quarantine packets, the consumed sources about to be deleted and
/// the one being read is added and synced, before any deletion.
Background::SyncSteps sync_steps(Group& g, const CountedOutput& new_part, uint32_t messages_out);

/// Hands the consumed sources pending deletion to `dir`'s background sync,
/// which deletes them once it has synced an entry for BASE.new as it is on
/// the disk (`new_part`), after the requests made before; nothing of the
/// group waits for it.
void delete_after_progress(Directory& dir, StateDirectory& state, Group& g, const CountedOutput& new_part,
                           uint32_t messages_out);

/// Brings the first entry to the disk, once; called before BASE.new is
/// synced where the background sync does not do it.
bool sync_progress_start(GroupProgress& progress);

/// Adds a synced entry for BASE.new as it is on the disk now, the counted
/// quarantine packets, the consumed sources pending deletion and the one
/// being read. `new_part` is BASE.new's header and messages, without the
/// terminator.
bool record_progress(Group& g, const CountedOutput& new_part, uint32_t messages_out);

/// Before a quarantine packet gets the name `name`: the record names it
/// first, counting its header (whose CRC-32 is `header_crc`) and none of
/// its messages, so that a recovery knows it.
bool announce_quarantine(GroupProgress& progress, const std::string& name, uint32_t header_crc);
/// The quarantine packet named `name` is on the disk with `size` bytes of
/// header and messages, whose CRC-32 is `crc`: the next entry counts them.
void count_quarantine(GroupProgress& progress, const std::string& name, uint64_t size, uint32_t crc);

/// messages_out when BASE.new held `size` bytes as an entry counts them;
/// `otherwise` when no entry counted that size.
uint32_t messages_counted(const GroupProgress& progress, uint64_t size, uint32_t otherwise);

/// The group ended, finished or stopped: its record joins `ended`, to go
/// before the closing.
void end_group_progress(EndedRecords& ended, Group& g);
/// Removes the records of ended groups, once `dir`'s background work is
/// done. False when a group ended whole but the disk failed its record's
/// last entry, which is said through `out`: the run ends with
/// kExitWriteFailed.
bool remove_ended_records(Directory& dir, EndedRecords& ended, const ConsoleOutput& out);

}  // namespace ombra
