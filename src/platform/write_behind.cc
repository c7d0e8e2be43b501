#include "platform/write_behind.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/crc32.h"
#include "platform/file_system.h"

namespace ombra {

int write_fully(FileSystem& fs, int fd, const unsigned char* data, size_t size, uint64_t* written) {
  while (size > 0) {
    ssize_t n = fs.write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return ENOSPC;
    data += n;
    size -= static_cast<size_t>(n);
    *written += static_cast<uint64_t>(n);
  }
  return 0;
}

namespace {

// Chunks outlive the files they served: the next file takes them as they
// are, without a fault for every page of new memory. They are at most the
// room of one file, kept until the process ends.
std::mutex pool_mutex;
std::vector<std::unique_ptr<unsigned char[]>> pool;

std::unique_ptr<unsigned char[]> new_chunk() {
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (!pool.empty()) {
      std::unique_ptr<unsigned char[]> chunk = std::move(pool.back());
      pool.pop_back();
      return chunk;
    }
  }
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[WriteBehind::kChunkSize]);
}

void keep_chunks(std::vector<std::unique_ptr<unsigned char[]>>& chunks) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  try {
    for (auto& chunk : chunks) pool.push_back(std::move(chunk));
  } catch (const std::bad_alloc&) {
  }
  chunks.clear();
}

}  // namespace

std::shared_ptr<WriteBehind> WriteBehind::start(FileSystem& fs, int fd, size_t room) {
  const size_t max_chunks = room / kChunkSize > 1 ? room / kChunkSize : 1;
  std::shared_ptr<WriteBehind> behind;
  try {
    behind.reset(new WriteBehind(fs, fd, max_chunks));
    behind->chunks_.reserve(max_chunks);
    behind->free_.reserve(max_chunks);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::unique_ptr<unsigned char[]> first = new_chunk();
  if (!first) return nullptr;
  behind->free_.push_back(first.get());
  behind->chunks_.push_back(std::move(first));
  WriteBehind* self = behind.get();
  if (!fs.start_thread(behind->thread_, [self] { self->work(); })) return nullptr;
  return behind;
}

WriteBehind::~WriteBehind() {
  stop();
  keep_chunks(chunks_);
}

unsigned char* WriteBehind::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Writing goes on after all: chunks stay again, so that one in flight
  // comes back here should no new one be had.
  retiring_ = false;
  if (free_.empty() && chunks_.size() < max_chunks_) {
    // Room is taken as the caller gets ahead, so that a file written a
    // little at a time costs no more than one chunk.
    if (std::unique_ptr<unsigned char[]> chunk = new_chunk()) {
      chunks_.push_back(std::move(chunk));  // reserved: cannot throw
      return chunks_.back().get();
    }
  }
  moved_.wait(lock, [this] { return !free_.empty(); });
  unsigned char* chunk = free_.back();
  free_.pop_back();
  return chunk;
}

void WriteBehind::hand(unsigned char* chunk, size_t size, bool writeback, std::shared_ptr<Checksum> checksum) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({chunk, size, writeback, std::move(checksum)});
    handed_ += size;
  }
  ready_.notify_one();
}

void WriteBehind::give_back(unsigned char* chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(chunk);
  }
  moved_.notify_all();
}

int WriteBehind::wait(uint64_t upto) {
  std::unique_lock<std::mutex> lock(mutex_);
  moved_.wait(lock, [&] { return error_ != 0 || written_ >= upto; });
  return error_;
}

int WriteBehind::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  moved_.wait(lock, [this] { return queue_.empty() && !busy_; });
  return error_;
}

std::optional<uint32_t> WriteBehind::wait(const Checksum& checksum) {
  std::unique_lock<std::mutex> lock(mutex_);
  moved_.wait(lock, [&] { return checksum.done; });
  return checksum.crc;
}

void WriteBehind::restart_at(uint64_t offset, std::optional<uint32_t> crc) {
  std::lock_guard<std::mutex> lock(mutex_);
  handed_ = written_ = offset;
  error_ = 0;
  crc_known_ = crc.has_value();
  crc_ = crc.value_or(0);
}

std::optional<uint32_t> WriteBehind::checksum() {
  std::unique_lock<std::mutex> lock(mutex_);
  moved_.wait(lock, [this] { return queue_.empty() && !busy_; });
  if (!crc_known_) return std::nullopt;
  return crc_;
}

void WriteBehind::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const Piece piece = queue_.front();
    queue_.pop_front();
    busy_ = true;
    int error = error_;  // after a failure the rest is dropped
    const bool crc_known = crc_known_;
    uint32_t crc = crc_;
    lock.unlock();
    uint64_t done = 0;
    if (!error) {
      // The bytes are taken into the checksum here, off the caller's thread.
      if (crc_known) crc = crc32_update(crc, piece.chunk, piece.size);
      error = write_fully(fs_, fd_, piece.chunk, piece.size, &done);
      if (!error && piece.writeback) fs_.sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    lock.lock();
    written_ += done;
    busy_ = false;
    if (error && !error_) error_ = error;
    crc_ = crc;
    if (error) crc_known_ = false;  // what is in the file is not known
    if (piece.checksum) {
      piece.checksum->done = true;
      if (crc_known_) piece.checksum->crc = crc_;
    }
    free_.push_back(piece.chunk);
    if (retiring_) release_free();
    moved_.notify_all();
  }
}

void WriteBehind::retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  retiring_ = true;
  release_free();
}

void WriteBehind::release_free() {
  std::vector<std::unique_ptr<unsigned char[]>> idle;
  try {
    idle.reserve(free_.size());
  } catch (const std::bad_alloc&) {
    return;  // kept until the file is closed, as without retiring
  }
  for (unsigned char* chunk : free_) {
    auto it = std::find_if(chunks_.begin(), chunks_.end(), [chunk](const auto& c) { return c.get() == chunk; });
    if (it == chunks_.end()) continue;
    idle.push_back(std::move(*it));
    chunks_.erase(it);
  }
  free_.clear();
  keep_chunks(idle);
}

}  // namespace ombra
