#pragma once
// What the directory and its background work tell of entries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ombra {

class HeldFile;

/// One entry of the working directory as the last listing saw it.
struct DirListing {
  std::string name;
  bool regular = false;  // a regular file, not a link, directory or device
};

/// Which file a name denoted when the run opened it, and how many bytes of
/// it the run read to its end: a consumed source is deleted only while its
/// name still denotes that file at that size, unwritten since it was opened
/// (a writer that puts a message over the terminator leaves the size as
/// read, but not the last-write time). While `held` keeps the file's
/// descriptor open, the name denotes it when it has the descriptor's inode,
/// and the descriptor tells its size and last-write time. Where a file
/// system gives a renamed file another inode or last-write time, the bytes
/// under the name tell: the size read and the same CRC over them.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;             // as read to the end
  int64_t modified_seconds = 0;  // last-write time when opened
  int64_t modified_nanoseconds = 0;
  int64_t change_seconds = 0;  // status change time when opened
  int64_t change_nanoseconds = 0;
  std::shared_ptr<const HeldFile> held;  // the descriptor it was read through, once read
  std::optional<uint32_t> crc;           // CRC-32 register of its bytes as read, once read
};

/// What tells whether another process is still writing a file.
struct WriteProbe {
  bool held_for_writing = false;  // open for writing elsewhere, where the system can tell
  bool terminated = false;        // its last two bytes are both zero
  int64_t modified = 0;           // last modification, seconds since 1970
  int64_t looked_at = 0;          // wall-clock seconds when the probe was made

  /// Whether the file was last written less than ten minutes before
  /// `started_at` (wall-clock seconds) and not after the probe was made. A
  /// time further ahead of the clock than the file system's own timestamps
  /// run (they may lead the clock by a tick) is a sender's, which a mailer
  /// sets on what it received: no write in progress.
  bool written_recently(int64_t started_at) const {
    constexpr int64_t kQuietSeconds = 600, kTimestampLead = 10;
    return modified > started_at - kQuietSeconds && modified <= looked_at + kTimestampLead;
  }
};

/// A rename made in the background that failed.
struct FailedRename {
  std::string from, to;  // as asked for
  int error = 0;
};

/// What a rename does where the file system refuses both a rename that
/// cannot replace and a link.
enum class RenameFallback {
  kCopy,         // copy into a file created exclusively under the new name
  kPlainRename,  // a plain rename, once no entry of the new name is seen:
                 // only for names that no other process makes
};

/// What a walk needs to know of a regular file.
struct FileFacts {
  uint64_t size = 0;
  uint32_t stamp = 0;  // packed local last-write date (high) and time (low)
  uint64_t device = 0, inode = 0;  // which file the name denotes
  uint64_t links = 1;              // how many names it has
};

}  // namespace ombra
