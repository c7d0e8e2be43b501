#pragma once
#include <cstdint>
#include <optional>

namespace ombra {

/// What tells one file from another, and from the same file after a change.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the open file `fd`; false when it cannot be read.
bool identify_file(int fd, FileIdentity* out);

/// Sets the last-write time of the open file `fd`; errno kept on failure.
bool set_write_time(int fd, int64_t seconds, int64_t nanoseconds);

/// Bytes an unprivileged writer may still put on the file system that holds
/// the directory `dir_fd`; nullopt when the system cannot tell.
std::optional<uint64_t> free_room(int dir_fd);

/// The identity of the entry `name` of the directory `dir_fd`, not following
/// a symbolic link; false when there is none.
bool identify_entry(int dir_fd, const char* name, FileIdentity* out);

}  // namespace ombra
