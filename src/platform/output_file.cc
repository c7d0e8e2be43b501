#include "platform/output_file.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "common/crc32.h"
#include "platform/stream_buffer.h"
#include "platform/thread_start.h"
#include "platform/write_behind.h"

namespace ombra {

OutputFile::~OutputFile() { abandon(); }

void OutputFile::attach(FileSystem& fs, int fd, unsigned char* buffer) {
  abandon();
  fs_ = &fs;
  fd_ = fd;
  buffer_ = stream_buffer(buffer, own_, kBufferSize);
  capacity_ = kBufferSize;
  used_ = 0;
  written_ = synced_ = mark_ = 0;
  error_ = 0;
  crc_ = kCrcStart;
  crc_valid_ = true;
}

bool OutputFile::write_behind(size_t room) {
  if (fd_ < 0 || behind_ || !flush()) return false;
  behind_ = WriteBehind::start(*fs_, fd_, room);
  if (!behind_) return false;
  restart_behind(crc_valid_ ? std::optional<uint32_t>(crc_) : std::nullopt);
  buffer_ = behind_->take();
  capacity_ = WriteBehind::kChunkSize;
  mark_ = written_;
  return true;
}

bool OutputFile::write_all(const unsigned char* data, size_t size) {
  if (int error = write_fully(*fs_, fd_, data, size, &written_)) {
    error_ = error;
    return false;
  }
  return true;
}

bool OutputFile::pass_on(bool writeback) {
  if (!behind_) {
    const size_t n = used_;
    used_ = 0;
    return write_all(buffer_, n);
  }
  std::shared_ptr<WriteBehind::Checksum> checksum;
  try {
    checksum = std::make_shared<WriteBehind::Checksum>();
  } catch (const std::bad_alloc&) {
    crc_valid_ = false;  // it cannot be told
  }
  behind_->hand(buffer_, used_, writeback, checksum);
  handed_checksum_ = std::move(checksum);
  written_ += used_;
  used_ = 0;
  buffer_ = behind_->take();
  return true;
}

bool OutputFile::write(const void* data, size_t size) {
  if (error_ || fd_ < 0) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  if (!behind_) crc_ = crc32_update(crc_, p, size);
  while (size > 0) {
    // The buffer ends where the file reaches a multiple of kBufferSize, so
    // that what goes to the system lies in whole, aligned blocks: the page
    // cache takes those in large pages, at about half the cost of blocks
    // that straddle its pages.
    const size_t limit = capacity_ - static_cast<size_t>(written_ % kBufferSize);
    const size_t room = limit - used_;
    if (size < room) {
      std::memcpy(buffer_ + used_, p, size);
      used_ += size;
      return true;
    }
    if (used_ == 0 && !behind_) {
      // Whole blocks go straight from the caller's memory; the thread
      // could not have them, as the caller reuses its memory at once.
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
    if (!pass_on()) return false;
  }
  return true;
}

bool OutputFile::drain() {
  if (int error = behind_->drain()) {
    error_ = error;
    return false;
  }
  mark_ = written_;
  return true;
}

bool OutputFile::flush() {
  if (error_ || fd_ < 0) return false;
  if (used_ > 0 && !pass_on()) return false;
  return !behind_ || drain();
}

bool OutputFile::hand_on() {
  if (error_ || fd_ < 0) return false;
  if (used_ == 0 && written_ == mark_) return true;  // nothing since the last
  if (int error = behind_->wait(mark_)) {
    error_ = error;
    return false;
  }
  // The hint follows the bytes, so that it finds them with the system.
  pass_on(true);
  mark_ = written_;
  return true;
}

bool OutputFile::hand_over() { return behind_ ? hand_on() : flush(); }

std::function<int()> OutputFile::writes_done() const {
  if (!behind_) return {};
  return [behind = behind_, upto = written_] { return behind->wait(upto); };
}

bool OutputFile::start_writeback() {
  if (behind_) return hand_on();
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

void OutputFile::retire_buffers() {
  if (behind_) behind_->retire();
}

bool OutputFile::truncate(uint64_t size) {
  if (fd_ < 0) return false;
  if (size != this->size()) crc_valid_ = false;
  used_ = 0;
  error_ = 0;
  std::optional<uint32_t> crc;
  if (behind_) {
    behind_->drain();  // what it failed to write is cut away too
    crc = behind_->checksum();
  }
  if (fs_->truncate(fd_, static_cast<off_t>(size)) != 0 || fs_->seek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
    error_ = errno;
    return false;
  }
  written_ = mark_ = size;
  if (behind_) restart_behind(crc_valid_ ? crc : std::nullopt);
  if (synced_ > size) synced_ = size;
  return true;
}

void OutputFile::restart_behind(std::optional<uint32_t> crc) {
  behind_->restart_at(written_, crc);
  try {
    handed_checksum_ = std::make_shared<WriteBehind::Checksum>(WriteBehind::Checksum{true, crc});
  } catch (const std::bad_alloc&) {
    crc_valid_ = false;  // it cannot be told
  }
}

std::optional<uint32_t> OutputFile::checksum() const {
  if (!crc_valid_) return std::nullopt;
  if (!behind_) return crc_;
  std::optional<uint32_t> crc = behind_->wait(*handed_checksum_);
  // Bytes not handed on yet are taken in here.
  if (crc && used_ > 0) crc = crc32_update(*crc, buffer_, used_);
  return crc;
}

std::function<std::optional<uint32_t>()> OutputFile::checksum_step() const {
  if (!behind_ || !crc_valid_ || used_ > 0) return [crc = checksum()] { return crc; };
  return [behind = behind_, handed = handed_checksum_] { return behind->wait(*handed); };
}

void OutputFile::stop_behind() {
  if (!behind_) return;
  behind_->stop();
  // This thread takes the bytes in again, should any come.
  const std::optional<uint32_t> crc = crc_valid_ ? behind_->wait(*handed_checksum_) : std::nullopt;
  crc_valid_ = crc.has_value();
  crc_ = crc.value_or(0);
  handed_checksum_.reset();
  behind_.reset();
  buffer_ = nullptr;  // the chunk went with the thread; nothing is written after
  used_ = 0;
  capacity_ = kBufferSize;
}

bool OutputFile::close() {
  if (fd_ < 0) return error_ == 0;
  bool ok = flush();
  stop_behind();
  if (fs_->close(fd_) != 0 && ok) {
    error_ = errno;
    ok = false;
  }
  fd_ = -1;
  return ok;
}

void OutputFile::abandon() {
  stop_behind();  // nothing may write to the descriptor once it is closed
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
