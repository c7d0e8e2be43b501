#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file_system.h"
#include "platform/write_behind.h"

namespace ombra {

/// A write-only byte stream with a 32 KiB buffer that reports every failed
/// write, sync and close. After the first failure every call fails and
/// error() keeps the reason. A full buffer always ends at a multiple of
/// 32 KiB of the file, however the bytes came.
///
/// With write_behind, a thread of its own does the writing, so that the
/// caller goes on while the system copies the bytes: then a failed write
/// shows at the next call that waits for the writing (hand_over, flush,
/// sync, truncate, close), never in between.
class OutputFile {
 public:
  static constexpr size_t kBufferSize = 32768;

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Takes ownership of `fd`, a descriptor of `fs` positioned at offset 0
  /// of an empty file.
  void attach(FileSystem& fs, int fd, unsigned char* buffer);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  FileSystem& fs() const { return *fs_; }

  /// From now on the bytes go to the system from a thread of its own,
  /// through up to `room` bytes of buffers (taken as they are needed).
  /// False, and the caller goes on writing by itself, when no thread or no
  /// buffer can be had.
  bool write_behind(size_t room);
  bool writes_behind() const { return behind_ != nullptr; }

  bool write(const void* data, size_t size);
  /// Hands the buffered bytes to the system.
  bool flush();
  /// Hands the buffered bytes on without waiting for their writing, once
  /// those handed on by the previous call have been written: false when
  /// they could not be. The system is then asked to start writing the file
  /// out, as by start_writeback. Without write_behind, the same as flush.
  bool hand_over();
  /// A step for another thread that waits until every byte handed on so
  /// far has been written: the error of a failed write, else 0. Empty
  /// without write_behind, where those bytes are with the system already.
  std::function<int()> writes_done() const;
  /// flush, then fsync: what was written has reached the disk.
  bool sync();
  /// flush, then asks the system to start writing the file out without
  /// waiting, so that a later sync of many files finds them on their way.
  /// Only a hint: it never makes anything durable. With write_behind, the
  /// same as hand_over.
  bool start_writeback();
  /// Nothing more is to be written but what a cut after a failure may
  /// write: with write_behind, the buffers go back for the next file as
  /// their writing ends, rather than when this one is closed.
  void retire_buffers();
  /// Records that a sync made elsewhere (on another thread) brought the
  /// first `size` bytes to the disk.
  void note_synced(uint64_t size) {
    if (size > synced_ && size <= written_) synced_ = size;
  }
  /// Cuts the file to `size` bytes (after flushing) and goes on writing
  /// there. Allowed after a failure: it clears the failure.
  bool truncate(uint64_t size);
  /// Closes the descriptor without syncing; reports a failed close.
  bool close();
  /// Closes the descriptor ignoring every failure.
  void abandon();

  /// Bytes written so far, buffered ones and ones handed on included.
  uint64_t size() const { return written_ + used_; }
  /// Bytes known to be on the disk (as of the last successful sync).
  uint64_t synced_size() const { return synced_; }
  int error() const { return error_; }
  /// The CRC-32 register (from kCrcStart) of every byte written, as they
  /// were given; nullopt once the file was cut to another size, or where a
  /// failed write leaves it unknown. With write_behind, the thread takes
  /// the bytes in as it writes them, and this waits for it.
  std::optional<uint32_t> checksum() const;
  /// The same as a step for another thread that waits for the writing of
  /// the bytes handed on so far anyway (as writes_done does): this thread
  /// does not wait for it.
  std::function<std::optional<uint32_t>()> checksum_step() const;

 private:
  bool write_all(const unsigned char* data, size_t size);
  /// Passes the full or flushed buffer on: to the system, or to the thread.
  bool pass_on(bool writeback = false);
  bool hand_on();
  /// Waits for the thread's writing; false after a failed write.
  bool drain();
  void stop_behind();
  /// Has the thread count from written_ on, with `crc` the register so far.
  void restart_behind(std::optional<uint32_t> crc);

  FileSystem* fs_ = &posix_file_system();
  int fd_ = -1;
  unsigned char* buffer_ = nullptr;
  size_t capacity_ = kBufferSize;
  std::vector<unsigned char> own_;
  std::shared_ptr<WriteBehind> behind_;
  size_t used_ = 0;
  uint64_t written_ = 0;  // handed to the system, or to the thread
  uint64_t mark_ = 0;     // written_ at the last hand_over
  uint64_t synced_ = 0;
  int error_ = 0;
  uint32_t crc_ = 0;  // without write_behind
  bool crc_valid_ = true;
  // With write_behind: the checksum after the last piece handed on.
  std::shared_ptr<WriteBehind::Checksum> handed_checksum_;
};

/// Syncs every file of `files` as sync() does, on up to `max_threads`
/// threads at once (started as the first file's FileSystem lets them), so that the device takes their flushes together
/// instead of one after another. Where no thread can be started the calling thread does the rest. The result tells,
/// file by file, whether its sync succeeded (error() says why not).
std::vector<bool> sync_files(const std::vector<OutputFile*>& files, size_t max_threads);

}  // namespace ombra
