#pragma once
#include <memory>

namespace ombra {

/// The descriptor of a source the run read, kept open until the run is done
/// with the file: while it is open the file's inode cannot be given to
/// another file, and what the descriptor tells of the file (its size, its
/// last-write time) is the file's own, under whatever name. Closed with the
/// last holder.
class HeldFile {
 public:
  /// Takes ownership of `fd`, or closes it at once and gives null when the
  /// run already holds as many descriptors as it lets itself hold.
  static std::shared_ptr<const HeldFile> hold(int fd);
  /// Raises the limit on open descriptors as far as the system lets it, and
  /// keeps half of what it then is for held files. Called once at the start.
  static void allow_many();

  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ombra
