#include "run/merger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/file_roles.h"
#include "dir/catalogue.h"
#include "dir/leftovers.h"
#include "packet/ordering.h"
#include "packet/packet_format.h"
#include "packet/reader.h"
#include "platform/clock.h"
#include "platform/file_identity.h"
#include "platform/held_file.h"
#include "platform/input_file.h"
#include "run/counters.h"
#include "run/group_progress.h"
#include "run/memory_budget.h"
#include "run/merge_group.h"
#include "run/run_files.h"
#include "run/run_printer.h"
#include "run/stopped_group.h"

namespace ombra {
namespace {

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// Milliseconds since the run started, modulo 2^32.
uint32_t elapsed_ms(const MergeContext& m) { return m.clock.now_ms() - m.counters.start_ms; }

void merge_source(const MergeContext& m, Group& g, CatalogueEntry& entry);
// Reads the messages of an open source, flushing whenever the buffer or the
// index is full. `source_name` is the source's file name as built.
void read_source_stream(const MergeContext& m, Group& g, InputFile& stream, const char* source_name);
void flush_buffer(const MergeContext& m, Group& g);
bool settle_closing(const MergeContext& m);
bool withdraw_group(const MergeContext& m, Group& g);

// Takes note of the first `synced` points handed to the background sync as
// on the disk.
void note_syncs(Group& g, size_t synced) {
  for (size_t i = 0; i < synced && !g.syncing.empty(); ++i) {
    g.output.note_synced(g.syncing.front().size);
    g.out_synced = g.syncing.front().messages;
    g.syncing.pop_front();
  }
}

// Waits for the background work on BASE.new and takes note of what its syncs
// brought to the disk. The sources of the syncs that did not happen are
// pending again, still named .kll. Returns the error of a failed sync, 0
// when none failed.
int wait_syncs(const MergeContext& m, Group& g) {
  const Background::SyncOutcome outcome = m.files.dir.background().wait_syncs();
  note_syncs(g, outcome.synced);
  for (SyncPoint& point : g.syncing) g.pending.insert(g.pending.end(), point.sources.begin(), point.sources.end());
  g.syncing.clear();
  return outcome.error;
}

// The consumed source whose .kll name a failed rename was to give.
const ConsumedSource* source_renamed_to(const Group& g, const std::string& kll) {
  for (const ConsumedSource& source : g.pending)
    if (consumed_name(source.base) == kll) return &source;
  for (const SyncPoint& point : g.syncing)
    for (const ConsumedSource& source : point.sources)
      if (consumed_name(source.base) == kll) return &source;
  return nullptr;
}

// Cuts BASE.new of a stopped group back to what last reached the disk, and
// never beyond where the messages of `unrenamed` (when given) began, and
// terminates it there, unless it is there whole already; one that kept no
// message goes. The messages cut away were not written.
void cut_back_output(const MergeContext& m, Group& g, const ConsumedSource* unrenamed) {
  uint64_t kept = g.output.synced_size();
  m.counters.messages_out = g.out_synced;
  if (g.unconfirmed && g.unconfirmed->size < kept) {
    // Its last sync counts for nothing: the quarantine packet beside it failed.
    kept = g.unconfirmed->size;
    m.counters.messages_out = g.unconfirmed->messages;
  }
  const bool before_unrenamed = unrenamed && unrenamed->output_before < kept;
  if (before_unrenamed) {
    kept = unrenamed->output_before;
    m.counters.messages_out = unrenamed->messages_before;
  }
  if (kept <= kPacketHeaderSize) {
    g.output.abandon();
    m.files.dir.remove(merged_name(g.base));
  } else if (g.output_whole && !before_unrenamed) {
    g.output.close();
  } else if (cut_back(g.output, kept)) {
    g.output.close();
  } else {
    g.output.abandon();  // what is there is read back by the next run
  }
}

// Where no record tells what is on the disk: BASE.new is cut back to what
// last reached it, the quarantined messages not on the disk yet come again
// from their sources, and every consumed source not deleted gets its name
// back (some of its messages may be in what is kept, and come twice).
void give_back_unrecorded(const MergeContext& m, Group& g, const ConsumedSource* unrenamed) {
  Directory& dir = m.files.dir;
  cut_back_output(m, g, unrenamed);
  g.quarantine.abandon();
  for (const ConsumedSource& source : g.pending) {
    const std::string kll = consumed_name(source.base);
    if (dir.exists(kll)) give_back(m.files, kll, source.base);
  }
  if (g.reading && g.reading->renamed)
    give_back(m.files, consumed_name(g.reading->source.base), g.reading->source.base);
}

// A stopped group whose cuts may not have reached the disk: its record
// stays and BASE.new keeps its name, so that the next run's recovery cuts
// them back again before anything is merged.
void leave_for_recovery(const MergeContext& m, Group& g) {
  auto made = std::find(m.run_files.made_new.begin(), m.run_files.made_new.end(), g.base);
  if (made != m.run_files.made_new.end()) m.run_files.made_new.erase(made);
  g.progress.record.reset();
}

// Stops the group after a failed write, or after a consumed source could
// not be renamed to its .kll name: BASE.new is cut back to what last reached
// the disk, and never beyond where the unrenamed source's messages began,
// and terminated (unless it is there whole already); the sources whose
// messages were not in that part get their names back, and no further
// group starts.
void abandon_group(const MergeContext& m, Group& g, GroupFailure failure) {
  if (g.failed) return;
  // The group before it comes first: its syncs were asked for first.
  settle_closing(m);
  wait_syncs(m, g);  // what the background syncs brought to the disk counts
  Directory& dir = m.files.dir;
  dir.background().wait_renames();
  // Of the sources left unrenamed, the one read first bounds the cut.
  if (const std::optional<FailedRename> failed = dir.failed_rename()) {
    const ConsumedSource* source = source_renamed_to(g, failed->to);
    if (source && (!failure.unrenamed || source->output_before <= failure.unrenamed->output_before)) {
      failure.unrenamed = *source;
      failure.rename_error = failed->error;
    }
  }
  g.failed = true;
  const ConsumedSource* unrenamed = failure.unrenamed ? &*failure.unrenamed : nullptr;
  if (!failure.withdrawn && (!failure.background || !unrenamed))
    console_print(m.out, LineKind::kError, "Error writing %s: %s\r\n", failure.file.c_str(),
                  std::strerror(failure.error ? failure.error : EIO));
  if (unrenamed) {
    const std::string packet = packet_name(unrenamed->base, m.files.packet_ext);
    console_print(m.out, LineKind::kError, "Cannot rename %s to %s: %s\r\n", packet.c_str(),
                  consumed_name(unrenamed->base).c_str(),
                  std::strerror(failure.rename_error ? failure.rename_error : EIO));
  }
  RunPrinter out(m.out);
  switch (stop_as_recorded(m.files, out, g, &m.counters.messages_out)) {
    case StoppedGroup::kUnrecorded:
      give_back_unrecorded(m, g, unrenamed);
      break;
    case StoppedGroup::kForRecovery:
      leave_for_recovery(m, g);
      break;
    case StoppedGroup::kSettled:
      break;
  }
  g.pending.clear();
  g.reading = nullptr;  // its reading ends with the group
  dir.sync();
  m.buffers.index.clear();
  end_group_progress(m.run_files.ended_records, g);
}

void fail_output(const MergeContext& m, Group& g) {
  abandon_group(m, g, GroupFailure::write(merged_name(g.base), g.output.error()));
}

// The file whose failed write or sync stopped the group's background work:
// the progress record when its own failed, else BASE.new.
std::string failed_file(const Group& g) {
  return progress_error(g.progress) ? record_name(g.base) : merged_name(g.base);
}

bool fail_record(const MergeContext& m, Group& g) {
  abandon_group(m, g, GroupFailure::write(record_name(g.base), progress_error(g.progress)));
  return false;
}

// A step of the quarantine failed: its record's, or its packet's.
bool fail_quarantine(const MergeContext& m, Group& g) {
  const QuarantineFailure failure = g.quarantine.failure();
  if (failure.record) return fail_record(m, g);
  abandon_group(m, g, GroupFailure::write(failure.file, failure.error));
  return false;
}

// A failure of the background work on BASE.new (a sync, or a rename that
// the sync waited for) stops the group.
void fail_background(const MergeContext& m, Group& g, int error) {
  abandon_group(m, g, GroupFailure::background_work(failed_file(g), error));
}

// Every consumed source bears its .kll name before anything of the group
// is made durable for good; a source that could not be renamed stops the
// group. False when it stopped.
bool renames_confirmed(const MergeContext& m, Group& g) {
  Directory& dir = m.files.dir;
  dir.background().wait_renames();
  std::optional<FailedRename> failed = dir.failed_rename();
  if (!failed) return true;
  GroupFailure failure = GroupFailure::background_work(merged_name(g.base), failed->error);
  if (const ConsumedSource* source = source_renamed_to(g, failed->to)) {
    failure.unrenamed = *source;
    failure.rename_error = failed->error;
  }
  abandon_group(m, g, std::move(failure));
  return false;
}

// Everything of the group written so far reaches the disk: BASE.new, the
// quarantine packet when it holds messages of a consumed source or the group
// ends, and, once, their directory entries.
bool make_durable(const MergeContext& m, Group& g, bool group_end) {
  if (!sync_progress_start(g.progress)) return fail_record(m, g);
  const SyncPoint before{g.output.synced_size(), g.out_synced, {}};
  if (!g.output.sync()) {
    fail_output(m, g);
    return false;
  }
  g.out_synced = m.counters.messages_out;
  g.output_whole = group_end;
  if (g.quarantine.is_open() && (group_end || g.quarantine.owed()) && !g.quarantine.settle(group_end)) {
    // The sources of what BASE.new just brought to the disk get their names
    // back with the messages the quarantine lost: BASE.new is cut back to
    // before them.
    g.unconfirmed = before;
    g.output_whole = false;
    return fail_quarantine(m, g);
  }
  if (!g.entries_synced()) {
    if (!m.files.dir.sync()) {
      // The entries of BASE.new or the quarantine packet may not be on the
      // disk: this sync counts for nothing, and no source goes.
      const int error = errno ? errno : EIO;
      g.unconfirmed = before;
      g.output_whole = false;
      abandon_group(m, g, GroupFailure::write(merged_name(g.base), error));
      return false;
    }
    g.note_entries_synced();
  }
  return true;
}

// Hands BASE.new as written so far, with the consumed sources, to the
// background sync, which deletes the sources once it has brought BASE.new
// (and, the first time, its directory entry) to the disk. The run reads the
// next load meanwhile.
bool sync_in_background(const MergeContext& m, Group& g) {
  if (!settle_closing(m)) return withdraw_group(m, g);
  // A failed write of the load before shows here first, whenever the
  // background came to it.
  if (!g.output.hand_over()) {
    fail_output(m, g);
    return false;
  }
  if (int error = m.files.dir.background().sync_error()) {
    fail_background(m, g, error);
    return false;
  }
  std::vector<Background::Doomed> doomed;
  for (const ConsumedSource& source : g.pending) doomed.push_back(doomed_source(source));
  // The progress record says what reached the disk before any source goes.
  m.files.dir.remove_after_sync(g.output, !g.entries_synced(), std::move(doomed),
                                sync_steps(g, counted_output(g), m.counters.messages_out));
  g.note_entries_synced();
  g.syncing.push_back({g.output.size(), m.counters.messages_out, std::move(g.pending)});
  g.pending.clear();
  return true;
}

// A source whose messages are in a load about to be made durable, while
// sources read before it are to be deleted, takes its .kll name now: were
// its rename to fail later, BASE.new could no longer be cut back to before
// its messages without losing theirs. False when the group stopped.
bool rename_reading_source(const MergeContext& m, Group& g) {
  const ConsumedSource& source = g.reading->source;
  const std::string packet = packet_name(source.base, m.files.packet_ext);
  if (!m.files.dir.rename(packet, consumed_name(source.base), RenameFallback::kPlainRename)) {
    const int error = errno;
    abandon_group(m, g, GroupFailure::not_renamed(merged_name(g.base), source, error));
    return false;
  }
  g.reading->renamed = true;
  return true;
}

// The end of every flush: the consumed sources go once their messages are on
// the disk, and the index is emptied. A sync is owed only when a source is
// about to be deleted, unless the caller has just made everything durable;
// `merged`, the size of BASE.new's messages, says it was the group's end.
// Where the quarantine packet holds messages of a consumed source, it is put
// on the disk here; otherwise the sync runs in the background.
void finish_flush(const MergeContext& m, Group& g, bool durable, const CountedOutput* merged = nullptr) {
  const bool reading_unrenamed = g.reading && g.reading->contributed && !g.reading->renamed;
  if (!durable && !g.pending.empty() && reading_unrenamed && !rename_reading_source(m, g)) return;
  if (!durable && !g.pending.empty()) {
    if (g.quarantine.owed()) {
      if (!settle_closing(m)) return (void)withdraw_group(m, g);
      if (int error = wait_syncs(m, g)) return fail_background(m, g, error);
      if (!renames_confirmed(m, g)) return;
      if (!make_durable(m, g, false)) return;
      if (!record_progress(g, counted_output(g), m.counters.messages_out)) return (void)fail_record(m, g);
    } else if (!sync_in_background(m, g)) {
      return;
    }
  }
  console_print(m.out, "Killing completed sources... ");
  if (merged && keeps_progress(g.progress)) {
    // The group's last deletions wait, in the background, for the record
    // to say that BASE.new is whole.
    delete_after_progress(m.files.dir, m.state, g, *merged, m.counters.messages_out);
  } else {
    for (const ConsumedSource& source : g.pending) m.files.dir.remove_soon(doomed_source(source));
  }
  g.pending.clear();
  m.buffers.index.clear();
  console_print(m.out, "Continuing.\r\n");
}

// How many messages ahead of the one being copied the gathering of a
// sorted load asks for, and how many of their first cache lines.
constexpr uint32_t kGatherAhead = 4;
constexpr uint32_t kGatherLines = 4;

void prefetch_lines(const unsigned char* buffer, const IndexEntry& e) {
  const unsigned char* p = buffer + e.start;
  const uint32_t lines = std::min<uint32_t>(kGatherLines, (e.length + 63) / 64);
  for (uint32_t k = 0; k < lines; ++k) __builtin_prefetch(p + 64 * k);
}

// Writes the sorted load; false after a failed write.
bool write_load(const MergeContext& m, Group& g) {
  MessageIndex& index = m.buffers.index;
  if (index.count == 0) {
    console_print(m.out, "Nothing in buffer.. ");
    return true;
  }
  console_print(m.out, "%lu msgs: ", ul(index.count));
  console_print(m.out, "Sorting.. ");
  sort_index(m.buffers.master_buffer, index, m.buffers.sort_space);
  console_print(m.out, "Writing.. ");
  for (uint32_t i = 0; i < index.count; ++i) {
    const IndexEntry& e = index.entries[i];
    // In sorted order the messages lie anywhere in the buffer: the first
    // lines of the ones to come are asked for while this one is copied.
    if (i + kGatherAhead < index.count) prefetch_lines(m.buffers.master_buffer, index.entries[i + kGatherAhead]);
    if (!g.output.write(m.buffers.master_buffer + e.start, e.length)) {
      fail_output(m, g);
      return false;
    }
    ++m.counters.messages_out;
  }
  // The load goes on to the system while the next one is read, and starts
  // for the disk at once, off this thread.
  if (!g.output.hand_over()) {
    fail_output(m, g);
    return false;
  }
  m.files.dir.start_writeback(g.output);
  return true;
}

// Copies a message that was not buffered, `length` bytes of the stream
// from `offset`, to `out` through the `room` bytes at `bounce`. False on a
// short read or a failed write; *read_short tells which.
bool copy_from_stream(InputFile& stream, uint64_t offset, uint64_t length, unsigned char* bounce, size_t room,
                      OutputFile& out, bool* read_short) {
  *read_short = false;
  if (!stream.seek(offset)) {
    *read_short = true;
    return false;
  }
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, room));
    if (stream.read(bounce, want) != want) {
      *read_short = true;
      return false;
    }
    if (!out.write(bounce, want)) return false;
    length -= want;
  }
  return true;
}

// A message larger than the whole master buffer goes out as a load of its own.
void copy_straight(const MergeContext& m, Group& g, InputFile& stream, const ReadResult& r, const char* source_name) {
  if (!settle_closing(m)) return (void)withdraw_group(m, g);
  console_print(m.out, "1 msgs: Sorting.. Writing.. ");
  bool read_short = false;
  // The buffer is empty whenever this runs: all of it carries the copy.
  if (!copy_from_stream(stream, r.header_offset, r.length, m.buffers.master_buffer, m.buffers.master_size, g.output,
                        &read_short)) {
    if (!read_short) return fail_output(m, g);
    // The source changed under us; the group is cut back to what reached
    // the disk, which the partial message never did.
    abandon_group(m, g, GroupFailure::write(source_name, stream.error() ? stream.error() : EIO));
    return;
  }
  ++m.counters.messages_out;
  finish_flush(m, g, false);
}

// Keeps a message other software would refuse out of BASE.new, unchanged,
// in the group's quarantine packet.
void quarantine_message(const MergeContext& m, Group& g, InputFile& stream, const ReadResult& r, uint32_t destination,
                        const char* source_name) {
  Quarantine& q = g.quarantine;
  console_print(m.out, LineKind::kWarning, "Quarantined message at offset %lu of %s (%s)\r\n", ul(r.header_offset),
                source_name, r.reason);
  if (!q.is_open() && !q.open()) return (void)fail_quarantine(m, g);
  q.hold_message(keeps_progress(g.progress));
  if (r.buffered) {
    if (!q.file().write(m.buffers.master_buffer + destination, r.length))
      abandon_group(m, g, GroupFailure::write(q.name(), q.file().error()));
    return;
  }
  // Too long to have been buffered: copy it from the source, through the
  // buffer behind the load.
  bool read_short = false;
  if (!copy_from_stream(stream, r.header_offset, r.length, m.buffers.master_buffer + destination,
                        m.buffers.master_size - destination, q.file(), &read_short)) {
    if (read_short) return abandon_group(m, g, GroupFailure::write(source_name, EIO));
    abandon_group(m, g, GroupFailure::write(q.name(), q.file().error()));
  }
}

// A file whose name a group may take over because it holds no message: an
// empty packet, or, when `or_shorter` is set, anything shorter than a header.
// A BASE.new may be either; a BASE.kll that a crash left of a consumed source
// holds a whole header at least.
bool holds_no_message(Directory& dir, const std::string& name, bool or_shorter = true) {
  const std::optional<std::string> actual = dir.resolve(name);
  FileFacts facts;
  if (!actual || !dir.facts(*actual, &facts) || facts.size > kEmptyPacketSize) return false;
  if (facts.size < kPacketHeaderSize) return or_shorter;
  unsigned char head[kPacketHeaderSize];
  return dir.read_head(*actual, head, sizeof head) == static_cast<long>(sizeof head) && is_type2_packet(head);
}

void print_group_statistics(const MergeContext& m, uint32_t t0, uint32_t in0, uint32_t out0) {
  uint32_t dt = elapsed_ms(m) - t0;
  if (dt == 0) dt = 1;
  uint32_t din = m.counters.messages_in - in0;
  uint32_t dout = m.counters.messages_out - out0;
  console_print(m.out, "\xFA Time spent: %lu.%lu seconds\r\n\xFA messages: %lu in, %lu out.\r\n", ul(dt / 1000),
                ul(dt % 1000), ul(din), ul(dout));
  double rate = static_cast<double>(static_cast<uint32_t>(din + dout)) * 0.5 / (static_cast<double>(dt) / 1000.0);
  console_print(m.out, "\xFA %4.2f per second (average msgs in->out time).\r\n", rate);
}

// Whether the end of the group needs no more than the sync of BASE.new
// before its closing entry: its record and the directory entries are on
// the disk or on their way, and no quarantine packet is open.
bool closes_in_background(const Group& g) {
  return keeps_progress(g.progress) && !g.quarantine.is_open() && g.entries_synced();
}

// Hands the end of the group to the background, in the order it has on
// this thread elsewhere: the record's first sync if not made yet, the sync
// of BASE.new, then the closing entry and the last deletions. The next
// group is read meanwhile; the group is settled before that one waits for
// a sync or asks for one (settle_closing). The last sources stay with the
// sync point, so that a failed sync gives them their names back.
bool close_in_background(const MergeContext& m, const std::shared_ptr<Group>& group, const CountedOutput& merged) {
  Group& g = *group;
  if (!g.output.hand_over()) {
    fail_output(m, g);
    return false;
  }
  // Its buffers serve the next group as soon as they are written.
  g.output.retire_buffers();
  // The next group's BASE.new is made at once, and its entry may reach the
  // disk only after its record's: no sync of the inbound asked for before
  // (this group's first one) may still be to come.
  Background& background = m.files.dir.background();
  background.wait_directory_syncs();
  Background::SyncSteps steps;
  steps.before = first_sync_step(g.progress);
  m.files.dir.remove_after_sync(g.output, false, {}, std::move(steps));
  g.closing_mark = background.sync_mark();
  g.syncing.push_back({g.output.size(), m.counters.messages_out, g.pending});
  finish_flush(m, g, true, &merged);
  m.run_files.closing = group;
  return true;
}

// The group's end: the last load, then the terminators; all reach the disk
// before the last sources are deleted. False when the group stopped.
bool finish_group(const MergeContext& m, const std::shared_ptr<Group>& group) {
  Group& g = *group;
  if (!settle_closing(m)) return withdraw_group(m, g);
  // The last renames are made while the load is sorted and written.
  m.files.dir.background().hurry_renames();
  if (!write_load(m, g)) return false;
  const CountedOutput merged = counted_output(g);
  if (!g.output.write(kPacketTerminator, 2)) {
    fail_output(m, g);
    return false;
  }
  // The background makes no sync after a failed one, and the group's
  // settling finds that failure: its own syncs need not be waited for.
  if (closes_in_background(g) && m.files.dir.background().sync_error() == 0) {
    if (!renames_confirmed(m, g)) return false;
    return close_in_background(m, group, merged);
  }
  // A sync that succeeds after a failed one proves nothing, so the
  // background syncs are waited for first.
  if (int error = wait_syncs(m, g)) {
    fail_background(m, g, error);
    return false;
  }
  if (!renames_confirmed(m, g)) return false;
  if (!make_durable(m, g, true)) return false;
  if (!g.output.close()) {
    fail_output(m, g);
    return false;
  }
  finish_flush(m, g, true, &merged);
  if (g.failed) return false;
  end_group_progress(m.run_files.ended_records, g);
  return true;
}

// The group whose end went to the background: once its sync is on the disk,
// BASE.new is closed and its record joins the ended ones; a failed sync
// stops it as any failed sync does. False when it stopped.
bool settle_closing(const MergeContext& m) {
  const std::shared_ptr<Group> closing = std::exchange(m.run_files.closing, nullptr);
  if (!closing) return true;
  Group& g = *closing;
  // Only its own syncs are waited for: the next group's first ones, asked
  // for after them, may still be under way.
  const Background::SyncOutcome outcome = m.files.dir.background().wait_synced(g.closing_mark);
  if (outcome.error) {
    const int error = wait_syncs(m, g);
    fail_background(m, g, error ? error : outcome.error);
    return false;
  }
  note_syncs(g, outcome.synced);
  g.output_whole = true;
  if (!g.output.close()) {
    fail_output(m, g);
    return false;
  }
  end_group_progress(m.run_files.ended_records, g);
  return true;
}

// The group read while the one before it ended, when that end failed: no
// group starts after a failed write, so it stops, and what it did is undone
// as for any group that stops before its first sync. The messages out are
// those the group before kept. Returns false.
bool withdraw_group(const MergeContext& m, Group& g) {
  const uint32_t out = m.counters.messages_out;
  abandon_group(m, g, GroupFailure::withdrawal(merged_name(g.base)));
  m.counters.messages_out = out;
  return false;
}

// Reads every source of the group: the entries of the catalogue with the
// group's signature.
void merge_sources(const MergeContext& m, Group& g, uint32_t signature) {
  for_each_entry(
      m.catalogue, [&m, &g](CatalogueEntry& entry) { merge_source(m, g, entry); }, signature);
}

// The other names of a consumed source's file (its hard links of the
// working extension) go once its .kll name is seen to be that file, each
// only while it names that file: a progress record then knows the file
// by the one name left.
void remove_other_names(const MergeContext& m, const ConsumedSource& source) {
  auto aliases = m.catalogue.aliases.find(source.base);
  if (aliases == m.catalogue.aliases.end()) return;
  m.files.dir.remove_other_names(consumed_name(source.base), source.identity, aliases->second);
  m.catalogue.aliases.erase(aliases);
}

// What is left of a source once it was read to its end without a failure:
// it is consumed, its deletion pending, or kept under a packet name when it
// changed while it was read. `renamed` says it took its .kll name early;
// `changed`, that the read itself saw the file change.
void consume_source(const MergeContext& m, Group& g, const ConsumedSource& source, bool renamed, bool changed) {
  Directory& dir = m.files.dir;
  const std::string packet = packet_name(source.base, m.files.packet_ext);
  const std::string kll = consumed_name(source.base);
  if (renamed) {
    // It took its .kll name while it was read; the check that follows the
    // rename comes now that its size is known.
    if (!changed && dir.denotes(kll, source.identity)) {
      remove_other_names(m, source);
      g.pending.push_back(source);
      g.quarantine.source_consumed();
    } else {
      const std::string target = give_back(m.files, kll, source.base);
      if (!target.empty()) {
        console_print(m.out, LineKind::kWarning, "Kept %s as %s: it changed while it was read\r\n", kll.c_str(),
                      target.c_str());
        m.run_files.set_aside.push_back(target);
      }
    }
    return;
  }
  if (changed) {
    // Never renamed: it keeps its name, and the next run reads it again.
    // The line names it as it is on the disk; no .kll was ever made.
    const std::string actual = dir.resolve(packet).value_or(packet);
    console_print(m.out, LineKind::kWarning, "Kept %s as %s: it changed while it was read\r\n", actual.c_str(),
                  actual.c_str());
    m.run_files.set_aside.push_back(packet);
    return;
  }
  // The rename runs in the background: each costs tens of microseconds in a
  // directory of thousands of packets. Deletions wait for it, and it checks
  // that the name still denotes the file read.
  if (!dir.rename_soon(packet, kll, &source.identity)) {
    const int error = errno;
    abandon_group(m, g, GroupFailure::not_renamed(merged_name(g.base), source, error));
    return;
  }
  remove_other_names(m, source);
  g.pending.push_back(source);
  // Its quarantined messages must be on the disk before it is deleted.
  g.quarantine.source_consumed();
}

// Whether the catalogue holds so many packets that may join the group that
// the renames of its sources change many blocks of a large directory.
bool many_sources(DirectoryTable& catalogue, uint32_t signature) {
  constexpr uint32_t kMany = 256;
  uint32_t n = 0;
  for_each_entry(
      catalogue, [&n](CatalogueEntry&) { ++n; }, signature);
  return n >= kMany;
}

// The thread that reads sources ahead, started at the first need; null
// when it cannot be had, and every source is then read by this thread.
ReadAhead* read_ahead(const MergeContext& m) {
  if (!m.buffers.read_ahead_tried) {
    m.buffers.read_ahead_tried = true;
    m.buffers.read_ahead = ReadAhead::start(m.files.dir.fs());
  }
  return m.buffers.read_ahead.get();
}

// Reads the header of the group's first packet, `packet`, into `header`
// and creates the group's BASE.new: its descriptor, or -1 with `failed`
// saying what went wrong.
int create_merged_packet(const MergeContext& m, const char* base, const std::string& packet, unsigned char* header,
                         GroupOutcome* failed) {
  Directory& dir = m.files.dir;
  errno = 0;
  if (dir.read_head(packet, header, kPacketHeaderSize) < 0) {
    // The quiet console and the log get the file and the reason.
    const int error = errno ? errno : EIO;
    console_print(m.out, "Could not open.\r\n");
    report_unattended(m.out, LineKind::kWarning, "Could not open %s: %s\r\n", packet.c_str(), std::strerror(error));
    *failed = GroupOutcome::kNotOpened;
    return -1;
  }
  const std::string new_name = merged_name(base);
  errno = 0;
  int fd = dir.create_new(new_name,
                          holds_no_message(dir, new_name) ? std::optional<uint64_t>(kEmptyPacketSize) : std::nullopt);
  if (fd < 0) {
    const int error = errno ? errno : EIO;
    console_print(m.out, "Error creating %s.new\r\n", base);
    report_unattended(m.out, LineKind::kError, "Error creating %s.new: %s\r\n", base, std::strerror(error));
    *failed = GroupOutcome::kCreateFailed;
  }
  return fd;
}

}  // namespace

GroupOutcome merge_group(const MergeContext& m, CatalogueEntry& entry) {
  const char* base = entry.name;
  const uint32_t t0 = elapsed_ms(m);
  const uint32_t in0 = m.counters.messages_in;
  const uint32_t out0 = m.counters.messages_out;
  Directory& dir = m.files.dir;

  const std::string packet = packet_name(base, m.files.packet_ext);
  console_print(m.out, "\r\nProcessing %s.. ", packet.c_str());
  unsigned char header[kPacketHeaderSize] = {};
  GroupOutcome failed = GroupOutcome::kStopped;
  const int fd = create_merged_packet(m, base, packet, header, &failed);
  if (fd < 0) return failed;
  m.run_files.made_new.push_back(base);
  SourcesAhead ahead(dir, read_ahead(m));
  const auto group = std::make_shared<Group>(dir, base, header, fd, m.buffers.write_buffer, m.counters.messages_out);
  Group& g = *group;
  g.ahead = &ahead;
  // A load is written from a thread of its own while the next is read;
  // without one, this thread writes. Half a load ahead keeps the run's
  // peak memory within its budget, and the thread is seldom further behind
  // where a device sets the pace. Where files are held in memory the run's
  // pace is this thread's, which would wait for that thread at every sorted
  // load: there a whole load goes ahead (the room is taken only as the
  // thread falls behind).
  const bool in_memory = held_in_memory(dir.fs(), dir.fd());
  g.output.write_behind(in_memory ? m.buffers.master_size : m.buffers.master_size / 2);
  if (!start_group_progress(dir, m.state, g, fd, m.counters.messages_out, many_sources(m.catalogue, entry.signature))) {
    fail_record(m, g);
    return GroupOutcome::kStopped;
  }
  // The directory entries of BASE.new and its record reach the disk while
  // the group is read (its record's start asked for that sync), rather
  // than in front of the group's last deletions; a quarantine packet named
  // later asks for another sync.
  g.note_entries_synced();
  g.output.write(g.master_header, kPacketHeaderSize);
  console_print(m.out, "from %u/%u to %u/%u\r\n", get_u16(header, packet_field::kOrigNet),
                get_u16(header, packet_field::kOrigNode), get_u16(header, packet_field::kDestNet),
                get_u16(header, packet_field::kDestNode));
  merge_sources(m, g, entry.signature);
  g.ahead = nullptr;  // its reading is over; the group may outlive it, ending in the background
  if (g.failed || !finish_group(m, group)) return GroupOutcome::kStopped;
  print_group_statistics(m, t0, in0, out0);
  log_print(m.out, LineKind::kEvent, "Group %s: %lu packets, %lu messages in, %lu out\r\n", packet.c_str(),
            ul(g.sources), ul(m.counters.messages_in - in0), ul(m.counters.messages_out - out0));
  return GroupOutcome::kMerged;
}

namespace {

// What is left of a source read to its end (or to a failed read), once the
// group goes on: it stays when not all of it could be read, and is
// consumed, or kept when it changed while it was read, otherwise.
void end_source(const MergeContext& m, Group& g, InputFile& stream, SourceReading& reading) {
  ConsumedSource& source = reading.source;
  if (int error = stream.error()) {
    // Not all of it could be read: it stays for the next run to read again.
    console_print(m.out, LineKind::kWarning, "Error reading %s: %s\r\n", reading.packet.c_str(), std::strerror(error));
    return;
  }
  // A writer may have put a message over the terminator between two reads:
  // the bytes read before and after it need not make a message, and the
  // change shows in neither the size as read nor, within the file system's
  // time granularity, the last-write time. The size the file had when it
  // was opened tells.
  const bool changed = stream.position() != source.identity.size;
  source.identity.size = stream.position();  // read to the end
  source.crc = stream.checksum_to(source.identity.size);
  source.identity.crc = source.crc;
  // Held open until the run is done with the file, so that its inode is not
  // given to another file meanwhile and the checks before its deletion ask
  // the file itself.
  source.identity.held = HeldFile::hold(stream.fs(), stream.release());
  consume_source(m, g, source, reading.renamed, changed);
}

// Reads one source of the group, the catalogue's `entry`, into the loads,
// and consumes the entry; leaves it alone when its header differs from the
// group's.
void merge_source(const MergeContext& m, Group& g, CatalogueEntry& entry) {
  const char* base = entry.name;
  if (g.failed) return;
  Directory& dir = m.files.dir;
  const std::string packet = packet_name(base, m.files.packet_ext);
  const std::string kll = consumed_name(base);
  SourceReading reading;
  ConsumedSource& source = reading.source;
  const SourcesAhead::Opened opened = g.ahead->open(entry, packet, &source.identity);
  // Its bytes read ahead stay until the stream below is done with them.
  struct GiveBack {
    SourcesAhead& ahead;
    const SourcesAhead::Opened& opened;
    ~GiveBack() { ahead.give_back(opened); }
  } give_back{*g.ahead, opened};
  const int fd = opened.fd;
  if (fd < 0) {
    const int error = errno;
    console_print(m.out, "Can not open %s\r\n", base);
    report_unattended(m.out, LineKind::kWarning, "Can not open %s: %s\r\n", packet.c_str(), std::strerror(error));
    return;
  }
  // The next sources are read on another thread while this one is worked on.
  g.ahead->open_next(m.catalogue, entry, entry.signature, m.files.packet_ext, source.identity.size);
  InputFile stream;
  stream.attach(dir.fs(), fd, m.buffers.read_buffer, opened.staged);
  unsigned char header[kPacketHeaderSize];
  if (stream.read(header, sizeof header) != sizeof header || !headers_match(header, g.master_header)) return;
  source.base = base;
  reading.packet = packet;
  source.output_before = g.output.size();
  source.messages_before = m.counters.messages_out;
  // A source that could not take its .kll name once read must not be read:
  // its messages would be merged while it stays for the next run.
  if (dir.exists(kll) && !(holds_no_message(dir, kll, false) && dir.remove(kll))) {
    stream.close();
    abandon_group(m, g, GroupFailure::not_renamed(merged_name(g.base), source, EEXIST));
    return;
  }
  console_print(m.out, "Reading %s.%s\r\n", base, m.files.packet_ext);
  m.out.report.source = packet;
  ++g.sources;
  g.quarantine.source_started();
  reading.stream = &stream;
  g.reading = &reading;
  read_source_stream(m, g, stream, packet.c_str());
  g.reading = nullptr;
  if (g.failed) return;  // the source keeps its name
  entry.name[0] = 0;
  end_source(m, g, stream, reading);
}

// Reads the messages of an open source, flushing whenever the buffer or the
// index is full. `source_name` is the source's file name as built.
void read_source_stream(const MergeContext& m, Group& g, InputFile& stream, const char* source_name) {
  MessageIndex& index = m.buffers.index;
  const ConsoleOutput out = m.out;
  const MessageReader reader{out,
                             m.areas,
                             m.buffers.master_buffer,
                             m.buffers.master_size,
                             index,
                             m.counters.messages_in,
                             &m.counters.dropped_areas};
  while (!stream.eof() && !g.failed) {
    uint32_t position = 0;
    if (index.count > 0) {
      const IndexEntry& last = index.entries[index.count - 1];
      position = last.start + last.length;
    }
    if (index.count >= index.capacity || static_cast<int32_t>(position) >= m.buffers.buffer_limit) {
      flush_buffer(m, g);
      continue;
    }
    const uint32_t indexed = index.count;
    ReadResult r = read_message(reader, stream, position);
    if (index.count > indexed) g.reading->contributed = true;
    switch (r.outcome) {
      case ReadOutcome::kGiveBack:
        flush_buffer(m, g);
        break;
      case ReadOutcome::kTooLarge:
        g.reading->contributed = true;
        copy_straight(m, g, stream, r, source_name);
        break;
      case ReadOutcome::kQuarantine:
        g.reading->contributed = true;
        quarantine_message(m, g, stream, r, position, source_name);
        break;
      default:
        break;
    }
  }
}

// Orders and appends the load to BASE.new, makes it durable, deletes the
// sources consumed since the last flush and empties the index.
void flush_buffer(const MergeContext& m, Group& g) {
  if (g.failed) return;
  // The group before is settled first, and its buffers go back, so that two
  // groups never hold more than one's room.
  if (!settle_closing(m)) return (void)withdraw_group(m, g);
  if (!write_load(m, g)) return;
  finish_flush(m, g, false);
}

}  // namespace

bool settle_closing_group(const MergeContext& m) { return settle_closing(m); }

bool install_packet(const MergeContext& m, const char* base) {
  // Only what this run made: a .new file of other software stays as it is.
  auto made = std::find(m.run_files.made_new.begin(), m.run_files.made_new.end(), base);
  if (made == m.run_files.made_new.end()) return true;
  m.run_files.made_new.erase(made);
  const std::string from = merged_name(base), to = packet_name(base, m.files.packet_ext);
  if (m.files.dir.rename(from, to)) return true;
  // A packet of that name arrived while the group was merged: the merged
  // packet takes a free name instead, or stays BASE.new for the next run.
  const int error = errno;
  const std::string target = give_back(m.files, from, base);
  if (!target.empty()) {
    console_print(m.out, LineKind::kWarning, "Renamed %s to %s (name clash)\r\n", from.c_str(), target.c_str());
    return true;
  }
  console_print(m.out, LineKind::kError, "Cannot rename %s to %s: %s\r\n", from.c_str(), to.c_str(),
                std::strerror(error));
  return false;
}

void remove_unfilled_packets(const MergeContext& m) {
  Directory& dir = m.files.dir;
  for (const std::string& base : m.run_files.made_new) {
    const std::string name = merged_name(base);
    const std::optional<std::string> actual = dir.resolve(name);
    FileFacts facts;
    if (actual && dir.facts(*actual, &facts) && facts.size <= kEmptyPacketSize) dir.remove(name);
  }
  m.run_files.made_new.clear();
}

void keep_changed_sources(const MergeContext& m) {
  Directory& dir = m.files.dir;
  for (const std::string& kll : dir.changed_files()) {
    const std::string base = kll.substr(0, kll.find('.'));
    const std::string target = give_back(m.files, kll, base);
    if (target.empty()) continue;  // still .kll: the next run recovers it
    console_print(m.out, LineKind::kWarning, "Kept %s as %s: it changed while it was read\r\n", kll.c_str(),
                  target.c_str());
    m.run_files.set_aside.push_back(target);
  }
}

}  // namespace ombra
