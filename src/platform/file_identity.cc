/*
 * Asks the file system about a descriptor or a name and hands the answer on as plain values. Both
 * ways of identifying a file end in fill_identity, so an identity taken through a descriptor
 * compares field by field with one taken through a directory entry. When the stat call fails, the
 * identity passed in is left as it was.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace ombra {

// Leaves held and crc alone, so an identity filled a second time keeps the earlier ones.
void fill_identity(const struct stat& st, FileIdentity* out) {
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<uint64_t>(st.st_size);
  out->modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  out->modified_nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  out->change_seconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  out->change_nanoseconds = static_cast<int64_t>(st.st_ctim.tv_nsec);
}

bool identify_file(FileSystem& fs, int fd, FileIdentity* out) {
  struct stat st {};
  if (fs.stat_fd(fd, &st) != 0) return false;
  fill_identity(st, out);
  return true;
}

bool identify_entry(FileSystem& fs, int dir_fd, const char* name, FileIdentity* out) {
  struct stat st {};
  if (fs.stat_at(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  fill_identity(st, out);
  return true;
}

bool set_write_time(FileSystem& fs, int fd, int64_t seconds, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  return fs.set_times(fd, times) == 0;
}

std::optional<uint64_t> free_room(FileSystem& fs, int dir_fd) {
  struct statvfs vfs {};
  if (fs.statvfs_fd(dir_fd, &vfs) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize, not of f_bsize: 1000 units of 4096 bytes give 4096000.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

bool held_in_memory(FileSystem& fs, int dir_fd) {
  struct statfs st {};
  if (fs.statfs_fd(dir_fd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

}  // namespace ombra
