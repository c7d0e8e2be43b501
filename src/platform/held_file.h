#pragma once
#include <atomic>
#include <memory>

#include "platform/file_system.h"

namespace ombra {

/// The descriptor of a source the run read, kept open until the run is done
/// with the file: while it is open the file's inode cannot be given to
/// another file, and what the descriptor tells of the file (its size, its
/// last-write time) is the file's own, under whatever name. Closed with the
/// last holder.
class HeldFile {
 public:
  /// Takes ownership of `fd`, a descriptor of `fs`, or closes it at once and
  /// gives null when the run already holds as many descriptors as it lets
  /// itself hold.
  static std::shared_ptr<const HeldFile> hold(FileSystem& fs, int fd);
  /// Raises the limit on open descriptors as far as the system lets it, and
  /// keeps half of what it then is for held files. Called once at the start.
  static void allow_many();

  HeldFile(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~HeldFile() { close(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  /// The descriptor; -1 once closed.
  int fd() const { return fd_.load(std::memory_order_acquire); }
  /// Closes the descriptor now, when another keeps the file open for the
  /// moment the run is done with it (its deletion); once only.
  void close() const;

 private:
  FileSystem& fs_;
  mutable std::atomic<int> fd_;
};

}  // namespace ombra
