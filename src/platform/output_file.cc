#include "platform/output_file.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/crc32.h"
#include "platform/stream_buffer.h"
#include "platform/thread_start.h"

namespace ombra {

OutputFile::~OutputFile() { abandon(); }

void OutputFile::attach(FileSystem& fs, int fd, unsigned char* buffer) {
  abandon();
  fs_ = &fs;
  fd_ = fd;
  buffer_ = stream_buffer(buffer, own_, kBufferSize);
  used_ = 0;
  written_ = synced_ = 0;
  error_ = 0;
  crc_ = kCrcStart;
  crc_valid_ = true;
}

bool OutputFile::write_all(const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = fs_->write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) {
      error_ = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::write(const void* data, size_t size) {
  if (error_ || fd_ < 0) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  crc_ = crc32_update(crc_, p, size);
  while (size > 0) {
    // The buffer ends where the file reaches its next multiple of
    // kBufferSize, so that what goes to the system lies in whole, aligned
    // blocks: the page cache takes those in large pages, at about half the
    // cost of blocks that straddle its pages.
    const size_t limit = kBufferSize - static_cast<size_t>(written_ % kBufferSize);
    const size_t room = limit - used_;
    if (size < room) {
      std::memcpy(buffer_ + used_, p, size);
      used_ += size;
      return true;
    }
    if (used_ == 0) {
      // Whole blocks go straight from the caller's memory.
      const size_t n = limit + (size - limit) / kBufferSize * kBufferSize;
      if (!write_all(p, n)) return false;
      p += n;
      size -= n;
      continue;
    }
    std::memcpy(buffer_ + used_, p, room);
    used_ = limit;
    p += room;
    size -= room;
    if (!flush()) return false;
  }
  return true;
}

bool OutputFile::flush() {
  if (error_ || fd_ < 0) return false;
  if (used_ == 0) return true;
  size_t n = used_;
  used_ = 0;
  return write_all(buffer_, n);
}

bool OutputFile::start_writeback() {
  if (!flush()) return false;
  fs_->sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

bool OutputFile::sync() {
  if (!flush()) return false;
  if (fs_->fsync(fd_) != 0) {
    error_ = errno;
    return false;
  }
  synced_ = written_;
  return true;
}

bool OutputFile::truncate(uint64_t size) {
  if (fd_ < 0) return false;
  if (size != this->size()) crc_valid_ = false;
  used_ = 0;
  error_ = 0;
  if (fs_->truncate(fd_, static_cast<off_t>(size)) != 0 || fs_->seek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
    error_ = errno;
    return false;
  }
  written_ = size;
  if (synced_ > size) synced_ = size;
  return true;
}

bool OutputFile::close() {
  if (fd_ < 0) return error_ == 0;
  bool ok = flush();
  if (fs_->close(fd_) != 0 && ok) {
    error_ = errno;
    ok = false;
  }
  fd_ = -1;
  return ok;
}

void OutputFile::abandon() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  used_ = 0;
}

std::vector<bool> sync_files(const std::vector<OutputFile*>& files, size_t max_threads) {
  std::vector<char> ok(files.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) ok[i] = files[i]->sync();
  };
  if (files.empty()) return {};
  run_on_threads(files.front()->fs(), std::min(max_threads, files.size()), work);
  return std::vector<bool>(ok.begin(), ok.end());
}

}  // namespace ombra
