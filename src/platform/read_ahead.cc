#include "platform/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/crc32.h"
#include "platform/thread_start.h"

namespace ombra {

std::unique_ptr<ReadAhead> ReadAhead::start(FileSystem& fs) {
  std::unique_ptr<ReadAhead> ahead(new (std::nothrow) ReadAhead(fs));
  if (!ahead) return nullptr;
  ReadAhead* self = ahead.get();
  if (!start_thread(fs, ahead->thread_, [self] { self->work(); })) return nullptr;
  return ahead;
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int ReadAhead::ask(int fd, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < static_cast<int>(kSlots); ++i) {
    Slot& slot = slots_[i];
    if (slot.state != State::kFree) continue;
    try {
      queue_.push_back(i);
    } catch (const std::bad_alloc&) {
      return -1;  // the file is read at its turn
    }
    slot.state = State::kQueued;
    slot.fd = fd;
    // Room for the file as it was found and for the read that meets its
    // end, in whole pages.
    const uint64_t room = (size / 4096 + 1) * 4096;
    slot.want = static_cast<size_t>(std::min<uint64_t>(room, kMostPerFile));
    if (slot.capacity < slot.want) {
      // A slot keeps the largest room it needed, so that files of one size
      // cost one allocation for the run. It is taken here, from the
      // caller's memory, rather than on the thread, which would make a
      // heap of its own for it. Without memory, nothing is read ahead.
      slot.memory.reset(new (std::nothrow) unsigned char[slot.want]);
      slot.capacity = slot.memory ? slot.want : 0;
    }
    ++unannounced_;
    --free_;
    return i;
  }
  return -1;
}

void ReadAhead::go() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = unannounced_ > 0 && idle_;
    unannounced_ = 0;
  }
  // One wake-up for a batch of files, and none while the thread is busy.
  if (wake) work_ready_.notify_one();
}

const StagedBytes& ReadAhead::take(int slot) {
  Slot& s = slots_[slot];
  std::unique_lock<std::mutex> lock(mutex_);
  if (s.state == State::kQueued && idle_) {
    // Asked for without a go: the thread is woken now.
    unannounced_ = 0;
    work_ready_.notify_one();
  }
  awaited_ = slot;
  read_done_.wait(lock, [&s] { return s.state == State::kRead; });
  awaited_ = -1;
  return s.bytes;
}

void ReadAhead::give_back(int slot) {
  Slot& s = slots_[slot];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (s.state == State::kQueued) {
      // Not begun: it need not be read at all.
      queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
    } else if (s.state == State::kReading) {
      awaited_ = slot;
      read_done_.wait(lock, [&s] { return s.state == State::kRead; });
      awaited_ = -1;
    }
    s.state = State::kFree;
    s.fd = -1;
  }
  ++free_;
}

void ReadAhead::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_ = true;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    idle_ = false;
    if (stopping_) return;
    const int i = queue_.front();
    queue_.pop_front();
    Slot& slot = slots_[i];
    slot.state = State::kReading;
    lock.unlock();
    read_slot(slot);
    lock.lock();
    slot.state = State::kRead;
    if (awaited_ == i) read_done_.notify_one();
  }
}

void ReadAhead::read_slot(Slot& slot) {
  StagedBytes& bytes = slot.bytes;
  bytes = StagedBytes{};
  size_t size = 0;
  while (size < slot.capacity) {
    const ssize_t n = fs_.read(slot.fd, slot.memory.get() + size, slot.capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bytes.error = errno ? errno : EIO;
    if (n == 0) bytes.ended = true;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  bytes.data = slot.memory.get();
  bytes.size = size;
  uint32_t crc = kCrcStart;
  bytes.blocks = 0;
  for (size_t at = 0; at < size; at += StagedBytes::kBlockSize) {
    crc = crc32_update(crc, bytes.data + at, std::min(StagedBytes::kBlockSize, size - at));
    bytes.block_crcs[bytes.blocks++] = crc;
  }
}

}  // namespace ombra
