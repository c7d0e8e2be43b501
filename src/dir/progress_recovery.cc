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

/// A file a built name denotes, as it is now.
struct Found {
  std::string name;
  FileIdentity identity;
};

bool find(Directory& dir, const std::string& name, Found* out) {
  const std::optional<std::string> actual = dir.resolve(name);
  if (!actual) return false;
  out->name = *actual;
  return dir.identity(*actual, &out->identity);
}

// Whether the file a built name denotes begins with `size` bytes whose
// CRC-32 is `crc`: the same bytes under the recorded name are the file the
// record speaks of, wherever the file system put them.
bool begins_with(Directory& dir, const std::string& name, uint64_t size, uint32_t crc) {
  const int fd = dir.open_read(name);
  if (fd < 0) return false;
  FileIdentity id;
  bool same = identify_file(dir.fs(), fd, &id) && id.size >= size;
  std::vector<char> chunk(same ? kChunk : 0);
  uint32_t reg = kCrcStart;
  for (uint64_t at = 0; same && at < size; at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
    same = read_at(dir.fs(), fd, at, chunk.data(), n) == static_cast<long>(n);
    reg = crc32_update(reg, chunk.data(), n);
  }
  close_file(dir.fs(), fd);
  return same && reg == crc;
}

// A counted packet is the one the record counts when it begins with the
// counted bytes. One whose header never reached the disk holds nothing
// counted: it is shorter than a header, and goes.
bool still_holds(Directory& dir, const std::string& name, uint64_t size, uint32_t crc) {
  Found f;
  if (!find(dir, name, &f)) return size <= kPacketHeaderSize;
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

// Cuts a packet back to `size` bytes and terminates it there; one that
// keeps no message goes.
void cut_packet(Directory& dir, LinePrinter& out, const std::string& name, uint64_t size) {
  if (size <= kPacketHeaderSize) {
    dir.remove(name);
    return;
  }
  int fd = dir.open_write(name);
  // The terminator's zeros come by lengthening the file, which a full disk
  // still allows. FAT through FUSE refuses to lengthen a file it did not
  // just create (and to cut one to the size it has): the packet then stays
  // cut without its terminator, which a leftover needs not have.
  FileIdentity now;
  FileSystem& fs = dir.fs();
  const bool as_long = fd >= 0 && identify_file(fs, fd, &now) && now.size == size;
  bool ok = fd >= 0 && (as_long || cut_file(fs, fd, size));
  if (ok && !cut_file(fs, fd, size + sizeof kPacketTerminator) && !refused(errno)) ok = false;
  ok = ok && sync_file(fs, fd);
  // Left longer, it repeats messages but loses none.
  if (!ok)
    console_print(out, LineKind::kError, "Error writing %s: %s\r\n", name.c_str(), std::strerror(errno ? errno : EIO));
  close_file(dir.fs(), fd);
}

/// The packet that replaces a source partly in: its header, then its bytes
/// from the first message not in.
class Rest {
 public:
  Rest(FileSystem& fs, int fd, const RecordedSource& s)
      : fs_(fs), fd_(fd), from_(s.not_in), size_(kPacketHeaderSize + s.size - s.not_in) {}
  uint64_t size() const { return size_; }
  /// Bytes [at, at + n) of the replacement; false on a short read.
  bool read(uint64_t at, char* dst, size_t n) const {
    const uint64_t source_at = at < kPacketHeaderSize ? at : from_ + (at - kPacketHeaderSize);
    size_t first = at < kPacketHeaderSize ? static_cast<size_t>(std::min<uint64_t>(n, kPacketHeaderSize - at)) : 0;
    if (first && read_at(fs_, fd_, source_at, dst, first) != static_cast<long>(first)) return false;
    if (n > first && read_at(fs_, fd_, from_ + (at + first - kPacketHeaderSize), dst + first, n - first) !=
                         static_cast<long>(n - first))
      return false;
    return true;
  }

 private:
  FileSystem& fs_;
  int fd_;
  uint64_t from_;
  uint64_t size_;
};

enum class Likeness { kSame, kBeginning, kOther };

// How the file `name` compares with the replacement it may be.
Likeness compare(Directory& dir, const std::string& name, const Rest& rest) {
  int fd = dir.open_read(name);
  if (fd < 0) return Likeness::kOther;
  FileIdentity id;
  Likeness result = identify_file(dir.fs(), fd, &id) && id.size <= rest.size() ? Likeness::kSame : Likeness::kOther;
  std::vector<char> mine(kChunk), theirs(kChunk);
  for (uint64_t at = 0; result != Likeness::kOther && at < id.size; at += kChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, id.size - at));
    if (read_at(dir.fs(), fd, at, mine.data(), n) != static_cast<long>(n) || !rest.read(at, theirs.data(), n) ||
        std::memcmp(mine.data(), theirs.data(), n) != 0)
      result = Likeness::kOther;
  }
  close_file(dir.fs(), fd);
  if (result == Likeness::kSame && id.size < rest.size()) result = Likeness::kBeginning;
  return result;
}

// Writes the replacement under `name`, created exclusively, with the
// original's modification time, and brings it to the disk.
bool write_rest(Directory& dir, const std::string& name, const Rest& rest, const FileIdentity& original) {
  int fd = dir.create_new(name);
  if (fd < 0) return false;
  std::vector<char> chunk(kChunk);
  bool ok = true;
  for (uint64_t at = 0; ok && at < rest.size(); at += kChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, rest.size() - at));
    ok = rest.read(at, chunk.data(), n) && write_all(dir.fs(), fd, chunk.data(), n);
  }
  ok = ok && set_write_time(dir.fs(), fd, original.modified_seconds, original.modified_nanoseconds) &&
       sync_file(dir.fs(), fd);
  const int error = errno;
  close_file(dir.fs(), fd);
  if (!ok) {
    dir.remove(name);
    errno = error ? error : EIO;
  }
  return ok && dir.sync();
}

/// Works through one record whose packets match the files.
class Finisher {
 public:
  Finisher(const PacketFiles& files, LinePrinter& out, ProgressRecord& record, uint32_t& next)
      : files_(files), dir_(files.dir), out_(out), record_(record), next_(next) {}

  void source(const RecordedSource& s) {
    // The source is looked for under its recorded name and under the one
    // the run was to give it (BASE.kll while read, its packet name once
    // consumed); a rename by link and unlink that was cut short leaves it
    // under both.
    const std::string other =
        is_consumed_name(s.name) ? packet_name(stem_of(s.name), files_.packet_ext) : consumed_name(stem_of(s.name));
    Found recorded, renamed;
    const bool as_recorded = find(dir_, s.name, &recorded);
    const bool as_renamed = find(dir_, other, &renamed);
    if (!as_recorded && !as_renamed) return;  // deleted already
    // Two names of one file now: a rename by link and unlink cut short.
    const bool both = as_recorded && as_renamed && same_inode(recorded.identity, renamed.identity);
    if (as_recorded && as_renamed && !both) return;  // two files: recovered as any leftovers
    const Found& f = as_recorded ? recorded : renamed;
    // The source is the file of its size whose bytes up to the first
    // message not in are those read; any other (grown, changed, or a new
    // file that took its name and freed inode) was never read whole, and
    // is recovered as any leftover: repeated, never lost.
    if (!s.crc_known || f.identity.size != s.size || !begins_with(dir_, f.name, s.not_in, s.crc)) return;
    if (both) dir_.remove(renamed.name);
    if (s.not_in + kMessageHeaderSize > s.size) {
      dir_.remove(f.name);  // all its messages are in
      return;
    }
    replace(s, f);
  }

 private:
  // Replaces a source partly in by the rest of its messages. The record
  // names the replacement before it is written, so that a recovery cut
  // short finds it and knows it as its own.
  void replace(RecordedSource s, const Found& original) {
    int fd = dir_.open_read(original.name);
    if (fd < 0) return;
    const Rest rest(dir_.fs(), fd, s);
    std::string name = s.replacement;
    if (!name.empty() && dir_.exists(name)) {
      switch (compare(dir_, name, rest)) {
        case Likeness::kSame:
          close_file(dir_.fs(), fd);
          dir_.remove(original.name);
          return;
        case Likeness::kBeginning:
          dir_.remove(name);
          break;
        case Likeness::kOther:
          name.clear();  // another program's file took the name meanwhile
          break;
      }
    }
    if (name.empty()) {
      name = free_packet_name(files_, next_);
      s.replacement = name;
      ProgressEntry e;
      e.sources.push_back(s);
      if (!record_.add_synced(e)) {
        close_file(dir_.fs(), fd);
        return;
      }
    }
    const bool written = write_rest(dir_, name, rest, original.identity);
    close_file(dir_.fs(), fd);
    if (!written) {
      console_print(out_, LineKind::kError, "Error writing %s: %s\r\n", name.c_str(),
                    std::strerror(errno ? errno : EIO));
      return;
    }
    dir_.remove(original.name);
  }

  const PacketFiles files_;
  Directory& dir_;
  LinePrinter& out_;
  ProgressRecord& record_;
  uint32_t& next_;
};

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
  for (const CountedPacket& q : state.quarantine) {
    Found f;
    if (find(dir, q.name, &f) && begins_with(dir, f.name, q.size, q.crc)) cut_packet(dir, out, f.name, q.size);
  }
  if (begins_with(dir, merged_name(stem), state.new_size, state.new_crc))
    cut_packet(dir, out, merged_name(stem), state.new_size);
  ProgressRecord record(dir.fs());
  int fd = states.open_file(state_fd, record_file);
  if (fd >= 0) record.resume(fd, state);
  Finisher finisher(files, out, record, next);
  for (const RecordedSource& s : state.sources) finisher.source(s);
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
    Found packet, extra;
    if (!find(dir, packet_name(stem_of(e.name), files.packet_ext), &packet) || !find(dir, e.name, &extra)) continue;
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
