#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/file_system.h"

namespace ombra {

struct StagedBytes;

/// A read-only byte stream over a file descriptor with a 32 KiB buffer. Its
/// end-of-file indicator is set only by a read that runs into the end of the
/// file, as the merge loop expects. A read error ends the data too, and is
/// remembered in error().
class InputFile {
 public:
  static constexpr size_t kBufferSize = 32768;

  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Takes ownership of `fd`, a descriptor of `fs`. `buffer` (kBufferSize
  /// bytes) may be null, the stream then uses one of its own.
  void attach(FileSystem& fs, int fd, unsigned char* buffer);
  /// The same for a file whose first bytes were read already: `staged`
  /// (which outlives the stream's use of it) holds them, and `fd`'s offset
  /// is right after them. They are handed out as if read now, and the
  /// reading goes on from the descriptor.
  void attach(FileSystem& fs, int fd, unsigned char* buffer, const StagedBytes* staged);
  bool is_open() const { return fd_ >= 0; }
  FileSystem& fs() const { return *fs_; }
  void close();
  /// Gives up the descriptor without closing it: the caller owns it now.
  int release();

  /// Reads up to `size` bytes; fewer means the data ended.
  size_t read(void* dst, size_t size);
  /// One byte, or -1 at the end of the data.
  int get_byte();
  /// Makes buffered bytes available: true when at least one byte is there.
  /// Running out of data sets the end-of-file indicator.
  bool fill();
  const unsigned char* data() const { return window_ + pos_; }
  size_t available() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  bool eof() const { return eof_; }
  int error() const { return error_; }
  /// Offset in the file of the next byte to be read.
  uint64_t position() const { return file_pos_ - (end_ - pos_); }
  /// Moves to `offset` and clears the end-of-file indicator. A failure ends
  /// the data and sets error().
  bool seek(uint64_t offset);
  /// The CRC-32 register (from kCrcStart) of the file's bytes 0 to `offset`
  /// as this stream read them. It is kept as the buffer is refilled, so it
  /// costs no read of its own while the stream reads forward; behind a seek
  /// back it reads the file again, and gives nullopt when those bytes are
  /// not the ones read before (or cannot be read).
  std::optional<uint32_t> checksum_to(uint64_t offset);

 private:
  /// Takes the buffered bytes from crc_upto_ up to `to` into crc_, when the
  /// buffer holds the byte at crc_upto_.
  void fold(uint64_t to);
  /// Hands out the next window of the staged bytes; past them, goes on
  /// with the descriptor and sets the end or the error the staging met.
  /// False when the data ended there.
  bool fill_staged();

  FileSystem* fs_ = &posix_file_system();
  int fd_ = -1;
  unsigned char* buffer_ = nullptr;
  const unsigned char* window_ = nullptr;  // the buffered bytes: buffer_, or staged ones
  const StagedBytes* staged_ = nullptr;    // while its bytes are being handed out
  std::vector<unsigned char> own_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t file_pos_ = 0;  // offset of the byte after the buffered ones
  bool eof_ = false;
  int error_ = 0;
  uint32_t crc_ = 0;  // of the bytes 0 to crc_upto_
  uint64_t crc_upto_ = 0;
};

}  // namespace ombra
