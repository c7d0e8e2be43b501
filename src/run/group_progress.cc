#include "run/group_progress.h"

#include <cerrno>
#include <functional>

#include "packet/packet_format.h"
#include "platform/file_identity.h"
#include "platform/input_file.h"
#include "run/merge_group.h"
#include "run/run.h"

namespace ombra {
namespace {

int error_of(const ProgressRecord& record) { return record.error() ? record.error() : EIO; }

// The consumed sources are renamed to BASE.kll, which changed their change
// time; the rename is recorded once it is done.
void take_renamed_identity(int dirfd, RecordedSource& s) {
  FileIdentity now;
  if (identify_entry(dirfd, s.name.c_str(), &now) && same_inode(now, s.identity) && now.size == s.identity.size) {
    s.identity.change_seconds = now.change_seconds;
    s.identity.change_nanoseconds = now.change_nanoseconds;
  }
}

// An entry for the group as it stands, the sources renamed to BASE.kll
// (its first ones, renamed_sources of them) still to be given their change
// time.
ProgressEntry entry_now(const Run& run, const Group& g, uint64_t new_size) {
  ProgressEntry e;
  e.new_size = new_size;
  e.quarantine = g.progress.quarantined;
  for (const ConsumedSource& source : g.pending) {
    RecordedSource s;
    s.name = source.base + ".kll";
    s.identity = source.identity;
    s.not_in = source.identity.size;  // read to the end
    e.sources.push_back(std::move(s));
  }
  if (g.progress.reading_stream) {
    RecordedSource s;
    s.name = g.reading.base + "." + (g.reading_renamed ? std::string("kll") : std::string(run.cmd.packet_ext));
    s.identity = g.reading.identity;
    s.not_in = g.progress.reading_stream->position();
    e.sources.push_back(std::move(s));
  }
  return e;
}

// How many of the sources of entry_now bear, or are about to bear, their
// .kll names: the consumed ones, and the one being read once it took its
// .kll name early.
size_t renamed_sources(const Group& g) {
  return g.pending.size() + (g.progress.reading_stream && g.reading_renamed ? 1 : 0);
}

// Adds the entry once the renamed sources, its first `consumed` ones, bear
// their .kll names: 0, or the error.
int add_when_renamed(ProgressRecord& record, int dirfd, ProgressEntry& entry, size_t consumed) {
  for (size_t i = 0; i < consumed; ++i) take_renamed_identity(dirfd, entry.sources[i]);
  return record.add_synced(entry) ? 0 : error_of(record);
}

// The step, on the sync thread, that adds and syncs an entry for the group
// as it stands now, with BASE.new counted at `new_size`.
std::function<int()> entry_step(Run& run, const Group& g, uint64_t new_size) {
  return [record = g.progress.record, consumed = renamed_sources(g), dirfd = run.platform.dir.fd(),
          entry = entry_now(run, g, new_size)]() mutable { return add_when_renamed(*record, dirfd, entry, consumed); };
}

}  // namespace

bool keeps_progress(const GroupProgress& progress) { return progress.record != nullptr; }

int progress_error(const GroupProgress& progress) { return progress.record ? progress.record->error() : 0; }

bool start_group_progress(Run& run, Group& g, int new_fd) {
  FileIdentity new_file;
  if (!identify_file(new_fd, &new_file)) return true;
  int fd = run.platform.dir.create_new(record_name(g.base));
  if (fd < 0) return errno == EEXIST;
  std::shared_ptr<ProgressRecord>& record = g.progress.record;
  record = std::make_shared<ProgressRecord>();
  if (!record->start(fd, new_file, kPacketHeaderSize)) return false;
  // A new file's first sync waits for the file system's journal: it is made
  // on the sync thread while the group's first load is read, rather than
  // ahead of that load's own sync. A failure stays in the record, whose
  // next sync reports it.
  Background::SyncSteps steps;
  steps.after = [record] { return record->sync() ? 0 : error_of(*record); };
  run.platform.dir.remove_after_steps({}, std::move(steps));
  return true;
}

void start_reading(Group& g, const InputFile& stream) { g.progress.reading_stream = &stream; }

void stop_reading(Group& g) { g.progress.reading_stream = nullptr; }

Background::SyncSteps sync_steps(Run& run, Group& g, uint64_t new_size) {
  Background::SyncSteps steps;
  std::shared_ptr<ProgressRecord> record = g.progress.record;
  if (!record) return steps;
  if (!record->synced()) steps.before = [record] { return record->sync() ? 0 : error_of(*record); };
  steps.after = entry_step(run, g, new_size);
  return steps;
}

void delete_after_progress(Run& run, Group& g, uint64_t new_size) {
  std::vector<Background::Doomed> doomed;
  for (const ConsumedSource& source : g.pending) doomed.emplace_back(source.base + ".kll", source.identity);
  Background::SyncSteps steps;
  steps.after = entry_step(run, g, new_size);
  run.platform.dir.remove_after_steps(std::move(doomed), std::move(steps));
}

bool sync_progress_start(GroupProgress& progress) {
  const std::shared_ptr<ProgressRecord>& record = progress.record;
  return !record || record->synced() || record->sync();
}

bool record_progress(Run& run, Group& g, uint64_t new_size) {
  if (!g.progress.record) return true;
  ProgressEntry e = entry_now(run, g, new_size);
  return add_when_renamed(*g.progress.record, run.platform.dir.fd(), e, renamed_sources(g)) == 0;
}

bool announce_quarantine(GroupProgress& progress, int fd, const std::string& name) {
  if (!progress.record) return true;
  FileIdentity id;
  if (!identify_file(fd, &id)) return true;
  ProgressEntry e;
  e.quarantine.push_back({name, id.device, id.inode, kPacketHeaderSize});
  return progress.record->add_synced(e);
}

void count_quarantine(GroupProgress& progress, int fd, const std::string& name, uint64_t size) {
  FileIdentity id;
  if (!progress.record || !identify_file(fd, &id)) return;
  for (CountedPacket& q : progress.quarantined)
    if (q.name == name) {
      q = {name, id.device, id.inode, size};
      return;
    }
  progress.quarantined.push_back({name, id.device, id.inode, size});
}

void end_group_progress(Run& run, Group& g) {
  g.progress.reading_stream = nullptr;
  if (!g.progress.record) return;
  run.ended_records.emplace_back(record_name(g.base), std::move(g.progress.record));
}

void remove_ended_records(Run& run) {
  if (run.ended_records.empty()) return;
  // A record goes only once the deletions it accounts for are made.
  run.platform.dir.background().wait_all();
  for (const auto& [name, record] : run.ended_records) run.platform.dir.remove(name);
  run.ended_records.clear();
}

}  // namespace ombra
