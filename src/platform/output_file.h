#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/file_system.h"

namespace ombra {

/// A write-only byte stream with a 32 KiB buffer that reports every failed
/// write, sync and close. After the first failure every call fails and
/// error() keeps the reason. A full buffer always ends at a multiple of
/// 32 KiB of the file, however the bytes came.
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

  bool write(const void* data, size_t size);
  /// Hands the buffered bytes to the system.
  bool flush();
  /// flush, then fsync: what was written has reached the disk.
  bool sync();
  /// flush, then asks the system to start writing the file out without
  /// waiting, so that a later sync of many files finds them on their way.
  /// Only a hint: it never makes anything durable.
  bool start_writeback();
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

  /// Bytes written so far, buffered ones included.
  uint64_t size() const { return written_ + used_; }
  /// Bytes known to be on the disk (as of the last successful sync).
  uint64_t synced_size() const { return synced_; }
  int error() const { return error_; }
  /// The CRC-32 register (from kCrcStart) of every byte written, as they
  /// were given; nullopt once the file was cut to another size.
  std::optional<uint32_t> checksum() const {
    if (!crc_valid_) return std::nullopt;
    return crc_;
  }

 private:
  bool write_all(const unsigned char* data, size_t size);

  FileSystem* fs_ = &posix_file_system();
  int fd_ = -1;
  unsigned char* buffer_ = nullptr;
  std::vector<unsigned char> own_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t synced_ = 0;
  int error_ = 0;
  uint32_t crc_ = 0;
  bool crc_valid_ = true;
};

/// Syncs every file of `files` as sync() does, on up to `max_threads`
/// threads at once (started as the first file's FileSystem lets them), so that the device takes their flushes together
/// instead of one after another. Where no thread can be started the calling thread does the rest. The result tells,
/// file by file, whether its sync succeeded (error() says why not).
std::vector<bool> sync_files(const std::vector<OutputFile*>& files, size_t max_threads);

}  // namespace ombra
