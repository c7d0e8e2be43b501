#include "platform/file_ops.h"

#include <algorithm>
#include <cerrno>

namespace ombra {

namespace {

// Writes all of `size` bytes through `write_some`, which writes what it can
// at `done` bytes in and answers as write(2) does: interrupted writes are
// made again, and a write that makes no progress is a full disk.
template <typename WriteSome>
bool write_fully(const void* data, size_t size, WriteSome write_some) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t done = 0; done < size;) {
    ssize_t n = write_some(p + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_all(FileSystem& fs, int fd, const void* data, size_t size) {
  return write_fully(data, size, [&fs, fd](const unsigned char* p, size_t n, size_t) { return fs.write(fd, p, n); });
}

bool write_at(FileSystem& fs, int fd, uint64_t offset, const void* data, size_t size) {
  return write_fully(data, size, [&fs, fd, offset](const unsigned char* p, size_t n, size_t done) {
    return fs.pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

long read_at(FileSystem& fs, int fd, uint64_t offset, void* dst, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = fs.pread(fd, static_cast<char*>(dst) + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

bool sync_file(FileSystem& fs, int fd) { return fs.fsync(fd) == 0; }

bool sync_data(FileSystem& fs, int fd) { return fs.fdatasync(fd) == 0; }

bool cut_file(FileSystem& fs, int fd, uint64_t size) { return fs.truncate(fd, static_cast<off_t>(size)) == 0; }

void close_file(FileSystem& fs, int fd) {
  if (fd >= 0) fs.close(fd);
}

bool write_zeros_at(FileSystem& fs, int fd, uint64_t offset, uint64_t size) {
  static unsigned char zeros[64 << 10];  // never written to
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof zeros));
    if (!write_at(fs, fd, offset, zeros, n)) return false;
    offset += n;
    size -= n;
  }
  return true;
}

}  // namespace ombra
