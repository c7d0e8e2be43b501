#include "dir/progress_recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/file_roles.h"
#include "common/line_printer.h"
#include "dir/leftovers.h"
#include "dir/recorded_group.h"
#include "packet/packet_format.h"
#include "packet/progress_record.h"
#include "platform/entry_ops.h"
#include "platform/file_identity.h"
#include "platform/file_ops.h"
#include "platform/state_directory.h"

namespace ombra {
namespace {

constexpr size_t kChunk = 1 << 20;
// Far beyond any record a run writes; a larger file is not read whole.
constexpr uint64_t kMaxRecord = 256ull << 20;

std::string stem_of(const std::string& name) { return name.substr(0, name.rfind('.')); }

// A counted packet is the one the record counts when it begins with the
// counted bytes. One whose header never reached the disk holds nothing
// counted: it is shorter than a header, and goes.
bool still_holds(Directory& dir, const std::string& name, uint64_t size, uint32_t crc) {
  FoundFile f;
  if (!find_file(dir, name, &f)) return size <= kPacketHeaderSize;
  if (size <= kPacketHeaderSize && f.identity.size < kPacketHeaderSize) return true;
  return begins_with(dir, f.name, size, crc);
}

// Whether the record tells the truth about the packets it counts. A
// BASE.new that counts its header only may be gone: a recovery removes it
// as it cuts it back, and one killed right after must still find the record
// true, or the quarantined messages of that group would come twice.
bool matches(Directory& dir, const std::string& stem, const ProgressState& state) {
  if (state.new_size < kPacketHeaderSize) return false;
  if (state.new_size > kPacketHeaderSize && !dir.exists(merged_name(stem))) return false;
  if (!still_holds(dir, merged_name(stem), state.new_size, state.new_crc)) return false;
  for (const CountedPacket& q : state.quarantine)
    if (!still_holds(dir, q.name, q.size, q.crc)) return false;
  return true;
}

// False when the deletions it made may not have reached the disk: the
// record then stays, for the next run to finish again.
bool finish_from_record(const PacketFiles& files, StateDirectory& states, LinePrinter& out, int state_fd,
                        const std::string& record_file, const std::string& stem, const ProgressState& state,
                        uint32_t& next) {
  Directory& dir = files.dir;
  // matches() found each counted packet holding what the record counts.
  // BASE.new goes last: while it is there the record still matches, so a
  // recovery cut short here is finished by the next.
  // One whose header never reached the disk is shorter than a header and
  // is cut or removed only when it begins with what the record counts;
  // else it stays: no packet, and perhaps not the run's.
  cut_counted_quarantine(dir, out, state);
  if (begins_with(dir, merged_name(stem), state.new_size, state.new_crc))
    cut_packet(dir, out, merged_name(stem), state.new_size);
  ProgressRecord record(dir.fs());
  int fd = states.open_file(state_fd, record_file);
  if (fd >= 0) record.resume(fd, state);
  for (const RecordedSource& s : state.sources) {
    const SourceOutcome outcome = finish_source(files, &record, s, next);
    // Where the replacement could not be written, the source stays whole
    // for the leftovers: repeated, never lost.
    if (outcome.finish == SourceFinish::kNotWritten)
      console_print(out, LineKind::kError, "Error writing %s: %s\r\n", outcome.replacement.c_str(),
                    std::strerror(outcome.error));
  }
  record.close();
  if (dir.sync()) return true;
  console_print(out, LineKind::kError, "Error writing %s: %s\r\n", merged_name(stem).c_str(),
                std::strerror(errno ? errno : EIO));
  return false;
}

// Whether the file `copy` holds the first bytes of `original`, or all of
// them: what a copy standing in for a rename leaves when it is cut short
// before the original goes.
bool copy_of(Directory& dir, const std::string& copy, const std::string& original) {
  const int a = dir.open_read(copy);
  const int b = a < 0 ? -1 : dir.open_read(original);
  FileIdentity ca, cb;
  FileSystem& fs = dir.fs();
  bool same = a >= 0 && b >= 0 && identify_file(fs, a, &ca) && identify_file(fs, b, &cb) && ca.size <= cb.size;
  std::vector<char> mine(kChunk), theirs(kChunk);
  for (uint64_t at = 0; same && at < ca.size; at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, ca.size - at));
    same = read_at(fs, a, at, mine.data(), n) == static_cast<long>(n) &&
           read_at(fs, b, at, theirs.data(), n) == static_cast<long>(n) &&
           std::memcmp(mine.data(), theirs.data(), n) == 0;
  }
  close_file(fs, a);
  close_file(fs, b);
  return same;
}

// Whether another process holds `name` open for writing, where the system
// can tell: a packet a mailer is still writing is never taken for a copy.
bool held_for_writing(Directory& dir, const std::string& name) {
  WriteProbe probe;
  return dir.probe_writing(name, &probe) && probe.held_for_writing;
}

// A rename cut short leaves a file under its old name and its new one: by
// link and unlink, the same file under both; by a copy, the original under
// its old name and the copy, whole or a beginning of it, under the new.
// Where a BASE.kll or BASE.new is the same file as the packet BASE.<ext>,
// its extra name goes; where the packet is such a copy of it, the copy
// goes, unless another process is writing it. Either way no message is
// merged twice, and none is lost: all the bytes that go are in the file
// that stays.
bool drop_second_names(const PacketFiles& files, const std::vector<DirListing>& entries) {
  Directory& dir = files.dir;
  bool dropped = false;
  for (const DirListing& e : entries) {
    if (!e.regular || !is_leftover_name(e.name)) continue;
    FoundFile packet, extra;
    if (!find_file(dir, packet_name(stem_of(e.name), files.packet_ext), &packet) || !find_file(dir, e.name, &extra)) continue;
    if (same_inode(packet.identity, extra.identity))
      dropped = dir.remove(e.name) || dropped;
    else if (!held_for_writing(dir, packet.name) && copy_of(dir, packet.name, extra.name))
      dropped = dir.remove(packet.name) || dropped;
  }
  return dropped;
}

// Works through the group records of the state directory `state_fd`. The
// records are named by the run: BASE.jnl, where BASE names no file of the
// state directory but the group's files in the inbound.
bool recover_records(const PacketFiles& files, StateDirectory& states, LinePrinter& out, int state_fd,
                     const std::vector<std::string>& names, uint32_t& next) {
  Directory& dir = files.dir;
  bool changed = false;
  for (const std::string& name : names) {
    // The unpack record is the unpacking's to read: cut short as it was
    // begun, it could pass for a group's record cut short.
    if (!is_group_record_name(name)) continue;
    std::string bytes;
    if (!states.read_file(state_fd, name, &bytes, kMaxRecord)) continue;
    ProgressState state;
    const RecordReading reading = read_record(bytes, &state);
    if (reading == RecordReading::kNotOurs) continue;
    const std::string stem = stem_of(name);
    if (reading == RecordReading::kRead && matches(dir, stem, state)) {
      if (!finish_from_record(files, states, out, state_fd, name, stem, state, next)) {
        changed = true;
        continue;
      }
    } else if (reading != RecordReading::kUnwritten) {
      // One killed as it was created counted nothing and is not reported:
      // the leftovers recover its group exactly once.
      console_print(out, LineKind::kWarning, "Progress record %s does not match; recovering without it\r\n",
                    name.c_str());
    }
    states.remove_file(state_fd, name);
    changed = true;
  }
  if (changed) states.sync(state_fd);
  return changed;
}

}  // namespace

bool recover_progress(const PacketFiles& files, StateDirectory& state, LinePrinter& out,
                      const std::vector<DirListing>& entries) {
  bool seconds = false;  // a .kll or .new that may be a second name
  for (const DirListing& e : entries) {
    if (e.regular && is_leftover_name(e.name)) seconds = true;
  }
  uint32_t next = 0;
  bool changed = false;
  const size_t directories = state.open_existing();
  for (size_t i = 0; i < directories; ++i)
    changed = recover_records(files, state, out, state.existing_fd(i), state.files(i), next) || changed;
  if (seconds) changed = drop_second_names(files, entries) || changed;
  return changed;
}

}  // namespace ombra
