#pragma once
// The identity, times and room of files, for the unpacking of bundles; the
// identity is the one the directory checks names against.
#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "platform/entry_types.h"
#include "platform/file_system.h"

namespace ombra {

/// The identity that `st` describes.
void fill_identity(const struct stat& st, FileIdentity* out);

/// The identity of the open file `fd`; false when it cannot be read.
bool identify_file(FileSystem& fs, int fd, FileIdentity* out);

/// The same file (device and inode), whatever happened to it since.
inline bool same_inode(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

/// Sets the last-write time of the open file `fd`; errno kept on failure.
bool set_write_time(FileSystem& fs, int fd, int64_t seconds, int64_t nanoseconds);

/// Bytes an unprivileged writer may still put on the file system that holds
/// the directory `dir_fd`; nullopt when the system cannot tell.
std::optional<uint64_t> free_room(FileSystem& fs, int dir_fd);

/// Whether the file system that holds the directory `dir_fd` keeps its
/// files in memory (tmpfs, ramfs): there no device sets the pace of a
/// write, the copying does.
bool held_in_memory(FileSystem& fs, int dir_fd);

/// The identity of the entry `name` of the directory `dir_fd`, not following
/// a symbolic link; false when there is none.
bool identify_entry(FileSystem& fs, int dir_fd, const char* name, FileIdentity* out);

}  // namespace ombra
