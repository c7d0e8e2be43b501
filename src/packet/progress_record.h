#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/file_system.h"

namespace ombra {

/// What a group's progress record begins with.
inline constexpr char kRecordSignature[] = "Ombra progress\r\n";
inline constexpr size_t kRecordSignatureSize = sizeof kRecordSignature - 1;

// A file is known to the record by its name, a size and the CRC-32 (the
// register, as crc32_update leaves it from kCrcStart) of its first bytes:
// never by its device, inode or times, which a reboot, a file system or a
// reused inode changes while the bytes stay.

/// A packet whose messages the record counts: BASE.new or a quarantine
/// packet. `size` is that of the header and the counted messages, without
/// the terminator; `crc` that of those bytes.
struct CountedPacket {
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
};

/// A source with messages in the counted part of BASE.new.
struct RecordedSource {
  std::string name;         // as it was then: BASE.<ext> while read, BASE.kll once consumed
  uint64_t size = 0;        // its size as read
  uint64_t not_in = 0;      // offset of the first of its messages not in; its size when all are
  bool crc_known = false;   // false: its bytes could not be vouched for, and recovery leaves it whole
  uint32_t crc = 0;         // of its bytes 0 to not_in, as they were read
  std::string replacement;  // the packet that holds the rest, once recovery named one
};

/// One entry of a record: what changed since the entries before it.
struct ProgressEntry {
  uint64_t new_size = 0;  // counted size of BASE.new; 0 leaves it as it was
  uint32_t new_crc = 0;   // of those bytes
  std::vector<CountedPacket> quarantine;
  std::vector<RecordedSource> sources;
};

/// What a whole record says, its entries applied in order.
struct ProgressState {
  uint64_t new_size = 0;
  uint32_t new_crc = 0;
  uint64_t whole_size = 0;  // bytes of the header and the whole entries
  std::vector<CountedPacket> quarantine;  // one per name
  std::vector<RecordedSource> sources;    // one per base name, ignoring case
  void apply(const ProgressEntry& entry);
};

/// The bytes a record begins with: the signature and the version.
std::string encode_record_header();
/// One entry, with its length and checksum.
std::string encode_entry(const ProgressEntry& entry);

enum class RecordReading {
  kNotOurs,    // does not begin with the signature: another program's file
  kUnwritten,  // a beginning of the header (empty included): killed as it was created
  kDamaged,    // ours, but cut short before its first entry was whole, or garbled
  kRead,
};
/// Reads a record. Entries after the last whole one (cut short by a crash
/// while it was added) are ignored. A file that is a beginning of the header
/// (empty included) is one cut short as it was created, before its first
/// entry, which goes out in the same write as the header: no deletion can
/// have relied on it, and it is kUnwritten.
RecordReading read_record(const std::string& bytes, ProgressState* out);

/// The record of the group being built, added to from the merge and from
/// the background sync. Every failure is kept in error().
class ProgressRecord {
 public:
  /// The record's files are written and synced through `fs`.
  explicit ProgressRecord(FileSystem& fs = posix_file_system()) : fs_(fs) {}
  ~ProgressRecord() { close(); }
  ProgressRecord(const ProgressRecord&) = delete;
  ProgressRecord& operator=(const ProgressRecord&) = delete;

  /// Takes the new, empty file `fd` of the state directory `dir_fd` and
  /// writes the header and a first entry counting BASE.new's header only
  /// (`header_size` bytes whose CRC is `header_crc`). The first sync brings
  /// the directory's entry of the record to the disk too, and, through
  /// `dir_entry_sync` when given, the state directory's own entry.
  bool start(int fd, int dir_fd, uint64_t header_size, uint32_t header_crc, std::function<bool()> dir_entry_sync = {});
  /// Takes the record `fd` that was read, to add to it after its last
  /// whole entry (`state.whole_size`); what follows is cut away.
  bool resume(int fd, const ProgressState& state);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  /// Appends an entry.
  bool add(const ProgressEntry& entry);
  /// Brings what was added to the disk; false (and the error kept) when the
  /// system fails to.
  bool sync();
  /// Adds, then syncs.
  bool add_synced(const ProgressEntry& entry) { return add(entry) && sync(); }
  /// Whether a sync has brought the first entry to the disk.
  bool synced() const { return synced_; }
  /// What the entries that a sync brought to the disk say, as a recovery
  /// would read them now (nothing, new_size 0, when no sync succeeded);
  /// false when that cannot be told.
  bool durable_state(ProgressState* out);
  int error() const { return error_; }
  /// Keeps `error` as the record's failure: a record that could not be made.
  void fail(int error) { error_ = error; }
  /// A failure found once its group had ended, which no stop of the group
  /// reported: the run still has to.
  void note_unreported() { unreported_ = true; }
  bool unreported() const { return unreported_; }
  /// The state directory the record is in; -1 before start.
  int dir_fd() const { return dir_fd_; }
  void close();

 private:
  FileSystem& fs_;
  std::mutex mutex_;  // the merge and the background sync both add
  bool write(const std::string& bytes);  // at the end; with mutex_ held
  int fd_ = -1;
  int dir_fd_ = -1;  // not owned: the run's state directory
  bool dir_synced_ = true;
  std::function<bool()> dir_entry_sync_;  // before the first sync of dir_fd_
  std::atomic<int> error_{0};
  std::atomic<bool> synced_{false};
  std::atomic<bool> unreported_{false};
  uint64_t size_ = 0;      // of the header and the entries
  uint64_t durable_ = 0;   // of those a sync brought to the disk
  uint64_t capacity_ = 0;  // of the file: zeros follow the entries
  bool grown_ = false;     // the file's size changed since the last sync
};

}  // namespace ombra
