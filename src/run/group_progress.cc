#include "run/group_progress.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "common/crc32.h"
#include "common/file_roles.h"
#include "packet/packet_format.h"
#include "platform/file_identity.h"
#include "platform/input_file.h"
#include "platform/state_directory.h"
#include "run/merge_group.h"

namespace ombra {
namespace {

int error_of(const ProgressRecord& record) { return record.error() ? record.error() : EIO; }

RecordedSource recorded(std::string name, uint64_t size, uint64_t not_in, std::optional<uint32_t> crc) {
  RecordedSource s;
  s.name = std::move(name);
  s.size = size;
  s.not_in = not_in;
  s.crc_known = crc.has_value();
  s.crc = crc.value_or(0);
  return s;
}

// An entry for the group as it stands, with BASE.new counted as `new_part`.
ProgressEntry entry_now(Group& g, const CountedOutput& new_part, uint32_t messages_out) {
  g.progress.counted.emplace_back(new_part.size, messages_out);
  ProgressEntry e;
  e.new_size = new_part.size;  // its checksum comes with the entry's step
  e.quarantine = g.progress.quarantined;
  for (const ConsumedSource& source : g.pending)  // read to the end
    e.sources.push_back(recorded(consumed_name(source.base), source.identity.size, source.identity.size, source.crc));
  if (const SourceReading* reading = g.reading) {
    const ConsumedSource& source = reading->source;
    const std::string name = reading->renamed ? consumed_name(source.base) : reading->packet;
    const uint64_t at = reading->stream->position();
    e.sources.push_back(recorded(name, source.identity.size, at, reading->stream->checksum_to(at)));
  }
  return e;
}

// The step, on the sync thread, that adds and syncs an entry for the group
// as it stands now, with BASE.new counted as `new_part`.
std::function<int()> entry_step(Group& g, const CountedOutput& new_part, uint32_t messages_out) {
  return [record = g.progress.record, entry = entry_now(g, new_part, messages_out), crc = new_part.crc]() mutable {
    entry.new_crc = crc().value_or(0);
    return record->add_synced(entry) ? 0 : error_of(*record);
  };
}

}  // namespace

CountedOutput counted_output(const Group& g) { return {g.output.size(), g.output.checksum_step()}; }

bool keeps_progress(const GroupProgress& progress) { return progress.record != nullptr; }

int progress_error(const GroupProgress& progress) { return progress.record ? progress.record->error() : 0; }

bool start_group_progress(Directory& dir, StateDirectory& state, Group& g, int new_fd, uint32_t messages_out,
                          bool many_sources) {
  if (new_fd < 0) return true;
  std::shared_ptr<ProgressRecord>& record = g.progress.record;
  record = std::make_shared<ProgressRecord>(dir.fs());
  // The state directory is the run's own: a record left in it is one that
  // recovery already dealt with, or could not remove, and is replaced. One
  // made for this record has its entry synced on the sync thread, ahead of
  // the group's own syncs, rather than here; the record's first sync counts
  // only once that one succeeded.
  const int dir_fd = state.ready_unsynced();
  int fd = dir_fd < 0 ? -1 : state.create_file(dir_fd, record_name(g.base));
  if (fd < 0 && dir_fd >= 0 && errno == EEXIST && state.remove_file(dir_fd, record_name(g.base)))
    fd = state.create_file(dir_fd, record_name(g.base));
  if (fd < 0) {
    record->fail(errno ? errno : EIO);
    return false;
  }
  const uint32_t header_crc = crc32_update(kCrcStart, g.master_header, kPacketHeaderSize);
  g.progress.counted.emplace_back(kPacketHeaderSize, messages_out);
  if (!record->start(fd, dir_fd, kPacketHeaderSize, header_crc, [&state] { return state.sync_entry(); })) return false;
  // A new file's first sync waits for the file system's journal: it is made
  // on the sync thread while the group's first load is read, rather than
  // ahead of that load's own sync. The inbound's sync, which makes BASE.new's
  // entry durable, comes after it (and after the state directory's, which
  // that first sync makes): a BASE.new that a power loss leaves with loads
  // in it always has the record that counts them for nothing beside it,
  // else it would be merged again with its sources. For a group of many
  // sources BASE.new itself is synced there too, between the two: a new
  // file's first sync can carry every change of its directory not yet on
  // the disk (ext4 writes the parent's changed blocks then), and made at
  // the group's end it would carry the renames of all its sources, which in
  // a directory of many thousand names touch as many blocks, ahead of the
  // packet. A small group's renames change few blocks, and its end would
  // wait for the extra sync instead. A failure stops the group at its next
  // flush.
  Background::SyncSteps steps;
  steps.before = [record] { return record->sync() ? 0 : error_of(*record); };
  dir.sync_soon(std::move(steps), many_sources ? new_fd : -1);
  return true;
}

std::function<int()> first_sync_step(GroupProgress& progress) {
  std::shared_ptr<ProgressRecord> record = progress.record;
  if (!record || record->synced()) return {};
  // Asked for before the group's start request was served, it finds that
  // sync made, mostly, and adds none.
  return [record] { return record->synced() || record->sync() ? 0 : error_of(*record); };
}

Background::SyncSteps sync_steps(Group& g, const CountedOutput& new_part, uint32_t messages_out) {
  Background::SyncSteps steps;
  std::shared_ptr<ProgressRecord> record = g.progress.record;
  if (!record) return steps;
  steps.before = first_sync_step(g.progress);
  steps.after = entry_step(g, new_part, messages_out);
  return steps;
}

void delete_after_progress(Directory& dir, StateDirectory& state, Group& g, const CountedOutput& new_part,
                           uint32_t messages_out) {
  std::vector<Background::Doomed> doomed;
  for (const ConsumedSource& source : g.pending) doomed.push_back(doomed_source(source));
  Background::SyncSteps steps;
  // BASE.new is whole on the disk. Where the record cannot say so, it goes
  // instead, before the last sources: a recovery would cut BASE.new back to
  // what it says and lose their messages, and without it there is nothing to
  // cut back. A crash between the two repeats their messages, and loses none.
  // Its checksum is taken on the completion thread, after BASE.new's sync
  // (which waits for its writing): a group that ends in the background
  // does not wait for it here.
  steps.after = [record = g.progress.record, entry = entry_now(g, new_part, messages_out), crc = new_part.crc,
                 &state, name = record_name(g.base)]() mutable {
    entry.new_crc = crc().value_or(0);
    if (record->add_synced(entry)) return 0;
    record->note_unreported();
    if (state.remove_file(record->dir_fd(), name) && state.sync(record->dir_fd())) return 0;
    return error_of(*record);
  };
  dir.remove_after_steps(std::move(doomed), std::move(steps));
}

bool sync_progress_start(GroupProgress& progress) {
  const std::shared_ptr<ProgressRecord>& record = progress.record;
  return !record || record->synced() || record->sync();
}

bool record_progress(Group& g, const CountedOutput& new_part, uint32_t messages_out) {
  if (!g.progress.record) return true;
  ProgressEntry entry = entry_now(g, new_part, messages_out);
  entry.new_crc = new_part.crc().value_or(0);
  return g.progress.record->add_synced(entry);
}

bool announce_quarantine(GroupProgress& progress, const std::string& name, uint32_t header_crc) {
  if (!progress.record) return true;
  ProgressEntry e;
  e.quarantine.push_back({name, kPacketHeaderSize, header_crc});
  return progress.record->add_synced(e);
}

void count_quarantine(GroupProgress& progress, const std::string& name, uint64_t size, uint32_t crc) {
  if (!progress.record) return;
  for (CountedPacket& q : progress.quarantined)
    if (q.name == name) {
      q = {name, size, crc};
      return;
    }
  progress.quarantined.push_back({name, size, crc});
}

uint32_t messages_counted(const GroupProgress& progress, uint64_t size, uint32_t otherwise) {
  for (auto it = progress.counted.rbegin(); it != progress.counted.rend(); ++it)
    if (it->first == size) return it->second;
  return otherwise;
}

void end_group_progress(EndedRecords& ended, Group& g) {
  if (!g.progress.record) return;
  ended.emplace_back(record_name(g.base), std::move(g.progress.record));
}

bool remove_ended_records(Directory& dir, EndedRecords& ended, const ConsoleOutput& out) {
  if (ended.empty()) return true;
  bool removed_whole = true;
  // A record goes only once the deletions it accounts for are made.
  dir.background().wait_all();
  // Closed first, so that the file is freed where it is deleted: on a file
  // system that discards freed blocks that waits for the device, and the
  // records go side by side on the deletion threads rather than one after
  // another here.
  for (const auto& [name, record] : ended) {
    record->close();
    dir.remove_elsewhere_soon(record->dir_fd(), name);
    if (!record->unreported()) continue;
    // Its group ended whole, but the disk failed the record's last entry.
    console_print(out, LineKind::kError, "Error writing %s: %s\r\n", name.c_str(), std::strerror(error_of(*record)));
    removed_whole = false;
  }
  ended.clear();
  // The merged packets take their names only once their records are gone.
  dir.background().wait_all();
  return removed_whole;
}

}  // namespace ombra
