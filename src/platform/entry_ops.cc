#include "platform/entry_ops.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

#include "common/crc32.h"
#include "platform/held_file.h"

namespace ombra {

// What file systems that do not offer an operation at all answer for it
// (FUSE and SMB mounts among them).
bool refused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM; }

namespace {

// Whether the entry whose status is `st` is the file `id`: the inode of the
// descriptor held since the read, which still has the size read and the
// last-write time of the open (or, without one, the entry itself has the
// inode, size and time). The change time is never compared: a rename
// changes it.
bool same_file(FileSystem& fs, const struct stat& st, const FileIdentity& id) {
  if (!S_ISREG(st.st_mode)) return false;
  struct stat held {};
  const struct stat* file = &st;
  if (id.held && fs.stat_fd(id.held->fd(), &held) == 0) {
    if (st.st_dev != held.st_dev || st.st_ino != held.st_ino) return false;
    file = &held;
  } else if (static_cast<uint64_t>(st.st_dev) != id.device || static_cast<uint64_t>(st.st_ino) != id.inode) {
    return false;
  }
  return static_cast<uint64_t>(file->st_size) == id.size &&
         static_cast<int64_t>(file->st_mtim.tv_sec) == id.modified_seconds &&
         static_cast<int64_t>(file->st_mtim.tv_nsec) == id.modified_nanoseconds;
}

// Whether the open file `fd`, whose status is `st`, holds the bytes `id`
// was read as: the size read and the same CRC over them. A file system
// that gives a renamed file another inode or last-write time (FAT through
// FUSE) is known so; removing the same bytes loses nothing either.
bool same_bytes(FileSystem& fs, int fd, const struct stat& st, const FileIdentity& id) {
  if (!id.crc || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != id.size) return false;
  std::vector<unsigned char> chunk(1 << 16);
  uint32_t reg = kCrcStart;
  for (uint64_t at = 0; at < id.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), id.size - at));
    const ssize_t got = fs.pread(fd, chunk.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    reg = crc32_update(reg, chunk.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return reg == *id.crc;
}

// The same, for the entry `name`.
bool same_bytes_at(FileSystem& fs, int dirfd, const std::string& name, const FileIdentity& id) {
  if (!id.crc) return false;
  struct stat st {};
  int fd = open_regular(fs, dirfd, name, &st);
  if (fd < 0) return false;
  const bool same = same_bytes(fs, fd, st, id);
  fs.close(fd);
  return same;
}

}  // namespace

// Whether `name` still denotes the file `id` at the size read.
bool still_the_file(FileSystem& fs, int dirfd, const std::string& name, const FileIdentity& id) {
  struct stat st {};
  if (fs.stat_at(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return same_file(fs, st, id) || same_bytes_at(fs, dirfd, name, id);
}

// Copies the regular file `in` into a file created exclusively as `to`,
// with its last-write time, and brings the copy and its entry to the disk.
// On failure nothing is left under `to`.
bool copy_into_new(FileSystem& fs, int dirfd, int in, const char* to) {
  struct stat st {};
  if (fs.stat_fd(in, &st) != 0) return false;
  int out = fs.open_at(dirfd, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return false;
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (off_t at = 0; ok;) {
    ssize_t n = fs.pread(in, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = fs.write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    at += n;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && fs.set_times(out, times) == 0 && fs.fsync(out) == 0;
  int saved = errno;
  ok = fs.close(out) == 0 && ok;
  if (ok) ok = fs.fsync(dirfd) == 0;
  if (!ok) {
    saved = errno ? errno : saved;
    fs.unlink_at(dirfd, to, 0);
    errno = saved ? saved : EIO;
  }
  return ok;
}

namespace {

// Opens the regular file `actual` with `access` (O_RDONLY or O_WRONLY),
// without following a link; `status`, when given, gets its status.
int open_regular_with(FileSystem& fs, int dirfd, const std::string& actual, int access, struct stat* status) {
  // O_NONBLOCK keeps a FIFO from stalling the open; it changes nothing for
  // the regular files that pass the check below.
  int fd = fs.open_at(dirfd, actual.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fs.stat_fd(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fs.close(fd);
    errno = EISDIR;
    return -1;
  }
  if (status) *status = st;
  return fd;
}

}  // namespace

int open_regular(FileSystem& fs, int dirfd, const std::string& actual, struct stat* status) {
  return open_regular_with(fs, dirfd, actual, O_RDONLY, status);
}

int open_regular_for_writing(FileSystem& fs, int dirfd, const std::string& actual) {
  return open_regular_with(fs, dirfd, actual, O_WRONLY, nullptr);
}

namespace {

// Deletes the old name `from` once `to` holds the file too; where that
// fails, `to` goes again, so that the messages are never under both names.
bool drop_old_name(FileSystem& fs, int dirfd, const char* from, const char* to) {
  if (fs.unlink_at(dirfd, from, 0) != 0 && errno != ENOENT) {
    int saved = errno;
    fs.unlink_at(dirfd, to, 0);
    errno = saved;
    return false;
  }
  return true;
}

// Moves `from` to `to` by a copy and the deletion of the old name.
bool copy_then_unlink(FileSystem& fs, int dirfd, const char* from, const char* to) {
  int in = open_regular(fs, dirfd, from);
  if (in < 0) return false;
  bool ok = copy_into_new(fs, dirfd, in, to);
  fs.close(in);
  return ok && drop_old_name(fs, dirfd, from, to);
}

}  // namespace

// renameat2 with RENAME_NOREPLACE; falls back to link + unlink where the file
// system does not know the flag, and where it refuses links too, to what
// `fallback` says. No form ever replaces a file.
bool rename_noreplace(FileSystem& fs, int dirfd, const char* from, const char* to, RenameFallback fallback) {
  if (fs.rename_at2(dirfd, from, dirfd, to, 1u /* RENAME_NOREPLACE */) == 0) return true;
  if (!refused(errno)) return false;
  if (fs.link_at(dirfd, from, dirfd, to, 0) == 0) return drop_old_name(fs, dirfd, from, to);
  if (!refused(errno)) return false;
  if (fallback == RenameFallback::kCopy) return copy_then_unlink(fs, dirfd, from, to);
  struct stat st {};
  if (fs.stat_at(dirfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return fs.rename_at(dirfd, from, dirfd, to) == 0;
}

// Up to `size` bytes from the start of the open file `fd`.
long read_fd_head(FileSystem& fs, int fd, void* dst, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = fs.read(fd, static_cast<char*>(dst) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

// Up to `size` bytes from the start of the regular file `actual`; -1 when it
// cannot be opened.
long read_file_head(FileSystem& fs, int dirfd, const std::string& actual, void* dst, size_t size) {
  int fd = open_regular(fs, dirfd, actual);
  if (fd < 0) return -1;
  long got = read_fd_head(fs, fd, dst, size);
  fs.close(fd);
  return got;
}

namespace {

// The owner of a lease hears of another process's open by a signal whose
// default would end the process; the lease is released at once anyway.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGIO, SIG_IGN);
  });
}

}  // namespace

// Deletes `name` when it is still the file `id` at the size read, checked
// right before, and no other process holds it open for writing (where the
// system can tell: a read lease, held over the deletion, cannot be had
// then). False when the file is kept.
bool unlink_if_unchanged(FileSystem& fs, int dirfd, const std::string& name, const FileIdentity& id) {
  struct stat st {};
  int fd = open_regular(fs, dirfd, name, &st);
  if (fd < 0) {
    // Gone already, or not to be opened: the name alone is checked.
    if (errno == ENOENT || !still_the_file(fs, dirfd, name, id)) return errno == ENOENT;
    fs.unlink_at(dirfd, name.c_str(), 0);
    return true;
  }
  if (!same_file(fs, st, id) && !same_bytes(fs, fd, st, id)) {
    fs.close(fd);
    return false;
  }
  ignore_lease_breaks();
  const bool leased = fs.set_lease(fd, F_RDLCK) == 0;
  const bool written = !leased && errno == EAGAIN;
  if (!written) {
    // The descriptor opened here keeps the file from here on: the one held
    // since the read goes first, so that the last close, which frees the
    // file's blocks, is this thread's own.
    if (id.held) id.held->close();
    fs.unlink_at(dirfd, name.c_str(), 0);
  }
  if (leased) fs.set_lease(fd, F_UNLCK);
  fs.close(fd);
  return !written;
}

// What the open file `fd` tells of a writer still at work on it.
bool probe_fd(FileSystem& fs, int fd, WriteProbe* out) {
  struct stat st {};
  if (fs.stat_fd(fd, &st) != 0) return false;
  out->modified = static_cast<int64_t>(st.st_mtime);
  out->looked_at = static_cast<int64_t>(::time(nullptr));
  unsigned char tail[2] = {1, 1};
  out->terminated = st.st_size >= 2 && fs.pread(fd, tail, 2, st.st_size - 2) == 2 && tail[0] == 0 && tail[1] == 0;
  // A read lease cannot be had while any process has the file open for
  // writing. Where leases are not offered (or not to us), nothing is known.
  ignore_lease_breaks();
  if (fs.set_lease(fd, F_RDLCK) == 0) {
    fs.set_lease(fd, F_UNLCK);
    out->held_for_writing = false;
  } else {
    out->held_for_writing = errno == EAGAIN;
  }
  return true;
}

bool facts_at(FileSystem& fs, int dirfd, const std::string& name, FileFacts* out) {
  struct stat st {};
  if (fs.stat_at(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  out->size = static_cast<uint64_t>(st.st_size);
  out->stamp = pack_stamp(static_cast<int64_t>(st.st_mtime));
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->links = static_cast<uint64_t>(st.st_nlink);
  return true;
}

uint32_t pack_stamp(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm lt{};
  if (!localtime_r(&t, &lt)) return 0;
  int year = lt.tm_year + 1900;
  if (year < 1980) return (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(lt.tm_mon + 1) << 5) |
                  static_cast<uint32_t>(lt.tm_mday);
  uint32_t sec = static_cast<uint32_t>(std::min(lt.tm_sec, 59));
  uint32_t time = (static_cast<uint32_t>(lt.tm_hour) << 11) | (static_cast<uint32_t>(lt.tm_min) << 5) | (sec / 2);
  return (date << 16) | time;
}

}  // namespace ombra
