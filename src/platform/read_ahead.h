#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/file_system.h"

namespace ombra {

/// The first bytes of a file as a thread read them ahead, with the file
/// offset of its descriptor left right after them.
struct StagedBytes {
  static constexpr size_t kBlockSize = 32768;

  const unsigned char* data = nullptr;
  size_t size = 0;
  bool ended = false;  // the read right after them met the end of the file
  int error = 0;       // the read right after them failed so
  static constexpr size_t kMostBlocks = 4;
  /// The CRC-32 register (from kCrcStart) of bytes 0 to the end of each
  /// block of kBlockSize bytes, the last one ending with the bytes.
  uint32_t block_crcs[kMostBlocks] = {};
  size_t blocks = 0;
};

/// Reads the first bytes of files opened by the caller on a thread of its
/// own, with their CRC-32, while the caller works on the files before
/// them: the caller opens a few files ahead, asks for them, and takes their
/// bytes when it comes to each. The thread only reads (with read(), from
/// the start, as the caller would have): it never opens, closes or changes
/// anything. At most kSlots files are asked for and not given back at a
/// time, and of each at most kMostPerFile bytes are read, so the thread
/// holds at most kSlots * kMostPerFile bytes (less for small files).
class ReadAhead {
 public:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kMostPerFile = StagedBytes::kMostBlocks * StagedBytes::kBlockSize;

  /// Starts the thread; null when it cannot be had: the caller then reads
  /// every file itself.
  static std::unique_ptr<ReadAhead> start(FileSystem& fs);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// Slots not asked for, or given back.
  size_t free_slots() const { return free_; }
  /// Queues the reading of the open file `fd` (from its start, its offset
  /// at 0), which holds about `size` bytes; the caller keeps it open until
  /// it gives the slot back. The slot, or -1 when none is free. The thread
  /// starts on what was queued at the next go().
  int ask(int fd, uint64_t size);
  /// Wakes the thread for the files queued since the last go.
  void go();
  /// Waits for the reading of `slot` and hands out what it read: valid
  /// until the slot is given back. Its descriptor's offset is then right
  /// after the bytes.
  const StagedBytes& take(int slot);
  /// Gives `slot` back, once the thread is done with its file (waiting for
  /// that when it is not): the caller may close the file after.
  void give_back(int slot);

 private:
  enum class State { kFree, kQueued, kReading, kRead };
  struct Slot {
    State state = State::kFree;
    int fd = -1;
    size_t want = 0;  // bytes the file is thought to hold, and room for its end
    std::unique_ptr<unsigned char[]> memory;
    size_t capacity = 0;
    StagedBytes bytes;
  };
  explicit ReadAhead(FileSystem& fs) : fs_(fs) {}
  void work();
  /// Reads slot `slot`'s file into its memory; without mutex_ held.
  void read_slot(Slot& slot);

  FileSystem& fs_;
  std::mutex mutex_;
  std::condition_variable work_ready_;  // queued files, or stop
  std::condition_variable read_done_;   // a slot read
  Slot slots_[kSlots];
  std::deque<int> queue_;   // asked for, not yet taken by the thread
  size_t unannounced_ = 0;  // queued since the last go
  size_t free_ = kSlots;    // the caller's count, changed by its own calls
  bool idle_ = false;       // the thread waits for work
  int awaited_ = -1;        // the slot the caller waits for
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ombra
