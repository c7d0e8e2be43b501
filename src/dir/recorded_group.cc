#include "dir/recorded_group.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/crc32.h"
#include "common/file_roles.h"
#include "common/line_printer.h"
#include "dir/leftovers.h"
#include "packet/packet_format.h"
#include "platform/directory.h"
#include "platform/entry_ops.h"
#include "platform/file_identity.h"
#include "platform/file_ops.h"

namespace ombra {
namespace {

constexpr size_t kChunk = 1 << 20;

std::string stem_of(const std::string& name) { return name.substr(0, name.rfind('.')); }

SourceOutcome fate(SourceFinish finish, std::string replacement = {}, int error = 0) {
  return SourceOutcome{finish, std::move(replacement), error};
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
    if (n > first &&
        read_at(fs_, fd_, from_ + (at + first - kPacketHeaderSize), dst + first, n - first) != static_cast<long>(n - first))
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
  ok = ok && set_write_time(dir.fs(), fd, original.modified_seconds, original.modified_nanoseconds) && sync_file(dir.fs(), fd);
  const int error = errno;
  close_file(dir.fs(), fd);
  if (!ok) {
    dir.remove(name);
    errno = error ? error : EIO;
  }
  return ok && dir.sync();
}

// Replaces a source partly in by the rest of its messages. The record
// (when there is one) names the replacement before it is written, so that
// a recovery cut short finds it and knows it as its own.
SourceOutcome replace(const PacketFiles& files, ProgressRecord* record, RecordedSource s, const FoundFile& original,
                      uint32_t& next) {
  Directory& dir = files.dir;
  int fd = dir.open_read(original.name);
  if (fd < 0) return fate(SourceFinish::kLeft);
  const Rest rest(dir.fs(), fd, s);
  std::string name = s.replacement;
  if (!name.empty() && dir.exists(name)) {
    switch (compare(dir, name, rest)) {
      case Likeness::kSame:
        close_file(dir.fs(), fd);
        dir.remove(original.name);
        return fate(SourceFinish::kReplaced, name);
      case Likeness::kBeginning:
        dir.remove(name);
        break;
      case Likeness::kOther:
        name.clear();  // another program's file took the name meanwhile
        break;
    }
  }
  if (name.empty()) {
    name = free_packet_name(files, next);
    s.replacement = name;
    ProgressEntry e;
    e.sources.push_back(s);
    if (record && !record->add_synced(e)) {
      close_file(dir.fs(), fd);
      return fate(SourceFinish::kLeft);
    }
  }
  const bool written = write_rest(dir, name, rest, original.identity);
  const int error = errno ? errno : EIO;
  close_file(dir.fs(), fd);
  if (!written) return fate(SourceFinish::kNotWritten, name, error);
  dir.remove(original.name);
  return fate(SourceFinish::kReplaced, name);
}

}  // namespace

bool find_file(Directory& dir, const std::string& name, FoundFile* out) {
  const std::optional<std::string> actual = dir.resolve(name);
  if (!actual) return false;
  out->name = *actual;
  return dir.identity(*actual, &out->identity);
}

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

bool cut_packet(Directory& dir, LinePrinter& out, const std::string& name, uint64_t size) {
  if (size <= kPacketHeaderSize) return dir.remove(name);
  int fd = dir.open_write(name);
  // The terminator's zeros come by lengthening the file, which a full disk
  // still allows. FAT through FUSE refuses to lengthen a file it did not
  // just create (and to cut one to the size it has): the packet then stays
  // cut without its terminator, which a leftover needs not have.
  FileIdentity now;
  const bool as_long = fd >= 0 && identify_file(dir.fs(), fd, &now) && now.size == size;
  bool ok = fd >= 0 && (as_long || cut_file(dir.fs(), fd, size));
  if (ok && !cut_file(dir.fs(), fd, size + sizeof kPacketTerminator) && !refused(errno)) ok = false;
  ok = ok && sync_file(dir.fs(), fd);
  // Left longer, it repeats messages but loses none.
  if (!ok)
    console_print(out, LineKind::kError, "Error writing %s: %s\r\n", name.c_str(), std::strerror(errno ? errno : EIO));
  close_file(dir.fs(), fd);
  return ok;
}

bool cut_counted_quarantine(Directory& dir, LinePrinter& out, const ProgressState& state) {
  bool all = true;
  for (const CountedPacket& q : state.quarantine) {
    FoundFile f;
    if (find_file(dir, q.name, &f) && begins_with(dir, f.name, q.size, q.crc))
      all = cut_packet(dir, out, f.name, q.size) && all;
  }
  return all;
}

SourceOutcome finish_source(const PacketFiles& files, ProgressRecord* record, const RecordedSource& s, uint32_t& next) {
  Directory& dir = files.dir;
  // The source is looked for under its recorded name and under the one
  // the run was to give it (BASE.kll while read, its packet name once
  // consumed); a rename by link and unlink that was cut short leaves it
  // under both.
  const std::string other =
      is_consumed_name(s.name) ? packet_name(stem_of(s.name), files.packet_ext) : consumed_name(stem_of(s.name));
  FoundFile recorded, renamed;
  const bool as_recorded = find_file(dir, s.name, &recorded);
  const bool as_renamed = find_file(dir, other, &renamed);
  if (!as_recorded && !as_renamed) return fate(SourceFinish::kGone);
  // Two names of one file now: a rename by link and unlink cut short.
  const bool both = as_recorded && as_renamed && same_inode(recorded.identity, renamed.identity);
  if (as_recorded && as_renamed && !both) return fate(SourceFinish::kLeft);  // two files: recovered as any leftovers
  const FoundFile& f = as_recorded ? recorded : renamed;
  // The source is the file of its size whose bytes up to the first
  // message not in are those read; any other (grown, changed, or a new
  // file that took its name and freed inode) was never read whole, and
  // is recovered as any leftover: repeated, never lost.
  if (!s.crc_known || f.identity.size != s.size || !begins_with(dir, f.name, s.not_in, s.crc))
    return fate(SourceFinish::kLeft);
  if (both) dir.remove(renamed.name);
  if (s.not_in + kMessageHeaderSize > s.size) {
    dir.remove(f.name);  // all its messages are in
    return fate(SourceFinish::kRemoved);
  }
  return replace(files, record, s, f, next);
}

}  // namespace ombra
