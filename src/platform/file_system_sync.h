#pragma once

namespace ombra {

class FileSystem;

/// One sync of a whole file system in place of a sync of each file on it:
/// where it can be trusted, it makes every file written and every entry
/// changed on that file system durable at once, and tells of any write-back
/// that failed since the last such sync.
///
/// A failed write-back is told once to each open descriptor, at its next
/// sync of the file system, and only if it happened while that descriptor
/// was open: so the descriptor is this object's own, opened before the
/// writes it is to cover, and every failure it tells is taken as a failure
/// of those writes.
class FileSystemSync {
 public:
  explicit FileSystemSync(FileSystem& fs) : fs_(fs) {}
  ~FileSystemSync();
  FileSystemSync(const FileSystemSync&) = delete;
  FileSystemSync& operator=(const FileSystemSync&) = delete;

  /// Opens a descriptor of its own of the directory `dir_fd` and tries a
  /// first sync. False (and nothing to use) where such syncs cannot be
  /// trusted: a kernel that does not tell of failed write-backs, a file
  /// system not known to honour them, or a first sync that failed.
  bool open(int dir_fd);
  bool usable() const { return fd_ >= 0; }

  /// Makes everything written on the file system durable; false with errno
  /// set when it could not, or when a write-back failed since the last
  /// sync: what was written since may not be on the disk.
  bool sync();

 private:
  FileSystem& fs_;
  int fd_ = -1;
};

}  // namespace ombra
