#include "packet/progress_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ascii.h"
#include "common/crc32.h"
#include "platform/file_ops.h"

namespace ombra {
namespace {

// Version 1 knew files by device, inode and change time; its records were
// kept among the inbound's files, where they are never read now.
constexpr uint32_t kVersion = 2;
constexpr size_t kHeaderSize = kRecordSignatureSize + 4 + 4;
// No record of ours comes near this: 3200 sources and their replacements.
constexpr uint32_t kMaxEntry = 16u << 20;
// The file is laid out with zeros ahead of the entries, so that adding one
// changes no size and its sync need not wait for the file system's journal
// (a zero frame ends the entries: its checksum is not that of no bytes).
// A group of a few dozen sources fits in the first room: the zeros of a
// larger one would be written, synced and, at the end, freed for nothing
// by every group of a small run.
constexpr uint64_t kInitialCapacity = 16 << 10;

// Stores little-endian fields at `p` and returns where the next one goes;
// the caller sized the buffer for them beforehand.
char* put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return p + 4;
}
char* put_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return p + 8;
}
char* put_text(char* p, const std::string& s) {
  p = put_u32(p, static_cast<uint32_t>(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

uint32_t checksum(const char* data, size_t size) { return crc32_update(kCrcStart, data, size); }

/// Reads the fields of an encoded entry in order; any read past the end
/// makes ok() false.
class Fields {
 public:
  Fields(const char* data, size_t size) : p_(data), left_(size) {}
  bool ok() const { return ok_; }
  bool done() const { return left_ == 0; }
  uint64_t u64(int bytes = 8) {
    if (!take(static_cast<size_t>(bytes))) return 0;
    uint64_t v = 0;
    // take() has already moved p_ past the field, so its bytes lie at negative indexes: the first
    // of a 4-byte field is p_[-4]. Without the unsigned char cast a byte of 0x80 or more would
    // spread its sign upwards.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p_[i - bytes])) << (8 * i);
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(u64(4)); }
  std::string text() {
    const uint32_t n = u32();
    if (!ok_ || n > left_) return fail();
    std::string s(p_, n);
    take(n);
    return s;
  }

 private:
  // A failed read sticks: nothing more is taken and later fields come back as 0 or empty, so a run
  // of fields needs one test of ok() at its end.
  bool take(size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }
  std::string fail() {
    ok_ = false;
    return {};
  }
  const char* p_;
  size_t left_;
  bool ok_ = true;
};

// A name the run gave: no path, nothing that could leave the directory.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool decode_entry(const char* data, size_t size, ProgressEntry* out) {
  Fields f(data, size);
  out->new_size = f.u64();
  out->new_crc = f.u32();
  const uint32_t packets = f.u32();
  for (uint32_t i = 0; f.ok() && i < packets; ++i) {
    CountedPacket q;
    q.name = f.text();
    q.size = f.u64();
    q.crc = f.u32();
    if (!plain_name(q.name)) return false;
    out->quarantine.push_back(std::move(q));
  }
  const uint32_t sources = f.u32();
  for (uint32_t i = 0; f.ok() && i < sources; ++i) {
    RecordedSource s;
    s.name = f.text();
    s.size = f.u64();
    s.not_in = f.u64();
    s.crc_known = f.u32() == 1;
    s.crc = f.u32();
    s.replacement = f.text();
    if (!plain_name(s.name) || (!s.replacement.empty() && !plain_name(s.replacement))) return false;
    out->sources.push_back(std::move(s));
  }
  return f.ok() && f.done();
}

// The name without its extension, upper-cased: a source is the same source
// under BASE.<ext> and BASE.kll.
std::string stem_of(const std::string& name) {
  std::string stem = name.substr(0, name.rfind('.'));
  for (char& c : stem) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return stem;
}

}  // namespace

void ProgressState::apply(const ProgressEntry& entry) {
  if (entry.new_size) {
    new_size = entry.new_size;
    new_crc = entry.new_crc;
  }
  for (const CountedPacket& q : entry.quarantine) {
    bool known = false;
    for (CountedPacket& mine : quarantine)
      if (mine.name == q.name) known = true, mine = q;
    if (!known) quarantine.push_back(q);
  }
  for (const RecordedSource& s : entry.sources) {
    bool known = false;
    for (RecordedSource& mine : sources)
      if (stem_of(mine.name) == stem_of(s.name)) known = true, mine = s;
    if (!known) sources.push_back(s);
  }
}

std::string encode_record_header() {
  std::string out(kHeaderSize, '\0');
  std::memcpy(out.data(), kRecordSignature, kRecordSignatureSize);
  char* p = put_u32(out.data() + kRecordSignatureSize, kVersion);
  put_u32(p, checksum(out.data() + kRecordSignatureSize, kHeaderSize - kRecordSignatureSize - 4));
  return out;
}

std::string encode_entry(const ProgressEntry& entry) {
  size_t body = 8 + 4 + 4 + 4;
  for (const CountedPacket& q : entry.quarantine) body += 4 + q.name.size() + 8 + 4;
  for (const RecordedSource& s : entry.sources) body += 4 + s.name.size() + 2 * 8 + 2 * 4 + 4 + s.replacement.size();
  // The frame (the body's length and checksum), then the body.
  std::string out(8 + body, '\0');
  char* const start = out.data() + 8;
  char* p = put_u64(start, entry.new_size);
  p = put_u32(p, entry.new_crc);
  p = put_u32(p, static_cast<uint32_t>(entry.quarantine.size()));
  for (const CountedPacket& q : entry.quarantine) {
    p = put_text(p, q.name);
    p = put_u64(p, q.size);
    p = put_u32(p, q.crc);
  }
  p = put_u32(p, static_cast<uint32_t>(entry.sources.size()));
  for (const RecordedSource& s : entry.sources) {
    p = put_text(p, s.name);
    p = put_u64(p, s.size);
    p = put_u64(p, s.not_in);
    p = put_u32(p, s.crc_known ? 1 : 0);
    p = put_u32(p, s.crc);
    p = put_text(p, s.replacement);
  }
  put_u32(put_u32(out.data(), static_cast<uint32_t>(body)), checksum(start, body));
  return out;
}

RecordReading read_record(const std::string& bytes, ProgressState* out) {
  *out = ProgressState{};
  const size_t head = std::min(bytes.size(), kRecordSignatureSize);
  if (std::memcmp(bytes.data(), kRecordSignature, head) != 0) return RecordReading::kNotOurs;
  if (bytes.size() < kHeaderSize)
    return encode_record_header().compare(0, bytes.size(), bytes) == 0 ? RecordReading::kUnwritten
                                                                        : RecordReading::kDamaged;
  Fields header(bytes.data() + kRecordSignatureSize, kHeaderSize - kRecordSignatureSize);
  const uint32_t version = header.u32();
  const uint32_t sum = header.u32();
  if (version != kVersion || sum != checksum(bytes.data() + kRecordSignatureSize, kHeaderSize - kRecordSignatureSize - 4))
    return RecordReading::kDamaged;
  size_t entries = 0;
  for (size_t at = kHeaderSize; bytes.size() - at >= 8;) {
    Fields frame(bytes.data() + at, 8);
    const uint32_t length = frame.u32();
    const uint32_t sum_of_body = frame.u32();
    if (length > kMaxEntry || bytes.size() - at - 8 < length) break;
    const char* body = bytes.data() + at + 8;
    ProgressEntry entry;
    if (checksum(body, length) != sum_of_body || !decode_entry(body, length, &entry)) break;
    out->apply(entry);
    ++entries;
    at += 8 + length;
    out->whole_size = at;
  }
  return entries > 0 ? RecordReading::kRead : RecordReading::kDamaged;
}

bool ProgressRecord::write(const std::string& bytes) {
  if (fd_ < 0 || error_) return false;
  bool written = false;
  if (size_ + bytes.size() > capacity_) {
    grown_ = true;
    const uint64_t capacity = std::max(2 * capacity_, std::max(kInitialCapacity, size_ + bytes.size()));
    const uint64_t end = size_ + bytes.size();
    written = write_at(fs_, fd_, size_, bytes.data(), bytes.size()) && write_zeros_at(fs_, fd_, end, capacity - end);
    // Short of room for the zeros, the entry alone will do.
    capacity_ = written ? capacity : size_ + bytes.size();
  }
  if (!written && !write_at(fs_, fd_, size_, bytes.data(), bytes.size())) {
    error_ = errno ? errno : EIO;
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool ProgressRecord::start(int fd, int dir_fd, uint64_t header_size, uint32_t header_crc,
                           std::function<bool()> dir_entry_sync) {
  close();
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  dir_fd_ = dir_fd;
  dir_synced_ = dir_fd < 0;
  dir_entry_sync_ = std::move(dir_entry_sync);
  size_ = capacity_ = durable_ = 0;
  error_ = 0;
  synced_ = false;
  ProgressEntry first;
  first.new_size = header_size;
  first.new_crc = header_crc;
  return write(encode_record_header() + encode_entry(first));
}

bool ProgressRecord::resume(int fd, const ProgressState& state) {
  close();
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  size_ = capacity_ = durable_ = state.whole_size;
  error_ = 0;
  synced_ = true;
  grown_ = true;
  if (!cut_file(fs_, fd_, size_)) error_ = errno ? errno : EIO;
  return error_ == 0;
}

bool ProgressRecord::add(const ProgressEntry& entry) {
  const std::string bytes = encode_entry(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  return write(bytes);
}

bool ProgressRecord::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || error_) return false;
  // The state directory before its own entry: syncing that entry syncs the
  // inbound, whose other new entries (BASE.new) must not reach the disk
  // ahead of the record.
  if (!(grown_ ? sync_file(fs_, fd_) : sync_data(fs_, fd_)) ||
      (!dir_synced_ && (!sync_file(fs_, dir_fd_) || (dir_entry_sync_ && !dir_entry_sync_())))) {
    error_ = errno ? errno : EIO;
    return false;
  }
  dir_synced_ = true;
  synced_ = true;
  grown_ = false;
  durable_ = size_;
  return true;
}

bool ProgressRecord::durable_state(ProgressState* out) {
  *out = ProgressState{};
  std::lock_guard<std::mutex> lock(mutex_);
  if (durable_ == 0) return true;  // nothing counts: no source went on its word
  if (fd_ < 0) return false;
  // The bytes up to the last good sync are those on the disk: whatever a
  // failed write or sync touched lies past them.
  std::string bytes(static_cast<size_t>(durable_), '\0');
  if (read_at(fs_, fd_, 0, bytes.data(), bytes.size()) != static_cast<long>(bytes.size())) return false;
  return read_record(bytes, out) == RecordReading::kRead;
}

void ProgressRecord::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  close_file(fs_, fd_);
  fd_ = -1;
}

}  // namespace ombra
