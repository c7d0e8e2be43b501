#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ombra {

class FileSystem;

/// Hands every byte of `data` to `fd` with write(), going on after short
/// writes and interruptions; `written` counts what went. The error of the
/// write that failed (ENOSPC for one that took nothing), 0 when all went.
int write_fully(FileSystem& fs, int fd, const unsigned char* data, size_t size, uint64_t* written);

/// The bytes of one file written by a thread of its own, in the order they
/// were handed on, so that the caller goes on (reads the next load) while
/// the system copies the last one. The caller fills chunks of kChunkSize
/// bytes taken from here; at most `room` bytes of chunks exist, and a
/// caller that has used them up waits for the thread to give one back.
/// After a failed write nothing more is written: later chunks are dropped
/// and every wait reports the error.
class WriteBehind {
 public:
  static constexpr size_t kChunkSize = 256 * 1024;

  /// Starts the thread for `fd` (which stays the caller's) with its first
  /// chunk. Null when no thread or no chunk can be had: the caller then
  /// writes by itself.
  static std::shared_ptr<WriteBehind> start(FileSystem& fs, int fd, size_t room);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  /// A chunk to fill; waits for one when all `room` is in use.
  unsigned char* take();
  /// The CRC-32 register of the file's bytes up to the end of a piece
  /// handed on, once the thread took them in (nullopt when it cannot tell).
  struct Checksum {
    bool done = false;
    std::optional<uint32_t> crc;
  };
  /// Hands the first `size` bytes of `chunk` (from take) on, to be written
  /// after everything handed before; with `writeback`, the system is then
  /// asked to start writing the file out (a hint, as sync_file_range). The
  /// thread takes the bytes into the file's CRC-32 as it writes them, and
  /// puts the register after them into `checksum` when given.
  void hand(unsigned char* chunk, size_t size, bool writeback = false, std::shared_ptr<Checksum> checksum = nullptr);
  /// Waits until the thread has taken in the piece of `checksum` (written,
  /// or dropped after a failure) and gives the register after it.
  std::optional<uint32_t> wait(const Checksum& checksum);
  /// Gives back a chunk from take unwritten.
  void give_back(unsigned char* chunk);
  /// Waits until the first `upto` bytes handed on are written, or a write
  /// failed: that write's error, else 0.
  int wait(uint64_t upto);
  /// Waits until the thread is done with everything handed on (written,
  /// or dropped after a failure): the error of the write that failed, else 0.
  int drain();
  /// Counts from `offset` on and forgets a failure: for a caller that cut
  /// or moved the file after drain, while nothing is handed on. `crc` is the
  /// register of the bytes before `offset`, nullopt when it is not known.
  void restart_at(uint64_t offset, std::optional<uint32_t> crc);
  /// The register of every byte handed on, once all are taken in; after
  /// drain.
  std::optional<uint32_t> checksum();
  /// Writes what was handed on, then ends the thread. Nothing may be asked
  /// after.
  void stop();
  /// The file is written to its end: the chunks free now, and each as its
  /// writing ends, go back for the next file at once rather than when this
  /// one is closed. A later take (a cut after a failure) gets one anew.
  void retire();

 private:
  struct Piece {
    unsigned char* chunk;
    size_t size;
    bool writeback;
    std::shared_ptr<Checksum> checksum;
  };
  WriteBehind(FileSystem& fs, int fd, size_t max_chunks) : fs_(fs), fd_(fd), max_chunks_(max_chunks) {}
  void work();

  FileSystem& fs_;
  const int fd_;
  const size_t max_chunks_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a piece to write, or stop
  std::condition_variable moved_;  // a piece written, or a chunk free
  std::vector<std::unique_ptr<unsigned char[]>> chunks_;
  std::vector<unsigned char*> free_;
  std::deque<Piece> queue_;  // handed on, not yet taken by the thread
  uint64_t handed_ = 0;
  uint64_t written_ = 0;
  int error_ = 0;
  uint32_t crc_ = 0;  // of the bytes taken in, while crc_known_
  bool crc_known_ = false;
  bool busy_ = false;  // a piece taken from queue_ is being written
  bool retiring_ = false;  // free chunks go back at once
  /// Gives the chunks of free_ back for the next file; with mutex_ held.
  void release_free();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ombra
