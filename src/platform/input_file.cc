/*
 * Reads a descriptor through a window, which is either the stream's buffer or a piece of staged
 * bytes already in memory, and keeps a running CRC-32 from offset 0. file_pos_ is the file offset
 * of the window's end, so the window starts at file_pos_ - end_ and the next byte lies pos_ into
 * it. fill and seek fold the window into the checksum before they replace it, as its bytes are out
 * of reach afterwards.
 */
#include "platform/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crc32.h"
#include "platform/file_ops.h"
#include "platform/read_ahead.h"
#include "platform/stream_buffer.h"

namespace ombra {

static_assert(StagedBytes::kBlockSize == InputFile::kBufferSize, "staged blocks are the stream's windows");

InputFile::~InputFile() { close(); }

void InputFile::attach(FileSystem& fs, int fd, unsigned char* buffer) {
  // Comes before fs_ changes: the old descriptor is closed through the file system it belongs to.
  close();
  fs_ = &fs;
  fd_ = fd;
  buffer_ = stream_buffer(buffer, own_, kBufferSize);
  window_ = buffer_;
  staged_ = nullptr;
  pos_ = end_ = 0;
  file_pos_ = 0;
  eof_ = false;
  error_ = 0;
  crc_ = kCrcStart;
  crc_upto_ = 0;
}

void InputFile::attach(FileSystem& fs, int fd, unsigned char* buffer, const StagedBytes* staged) {
  // The plain attach clears staged_, so it has to run first.
  attach(fs, fd, buffer);
  staged_ = staged;
}

// The caller owns the descriptor from here on; with fd_ at -1 the destructor leaves it open.
int InputFile::release() {
  const int fd = fd_;
  fd_ = -1;
  pos_ = end_ = 0;
  staged_ = nullptr;
  window_ = buffer_;
  return fd;
}

void InputFile::close() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  pos_ = end_ = 0;
  staged_ = nullptr;
  window_ = buffer_;
}

bool InputFile::fill() {
  if (pos_ < end_) return true;
  if (fd_ < 0 || error_) {
    eof_ = true;
    return false;
  }
  fold(file_pos_);  // the buffer's bytes are taken in while they are at hand
  pos_ = end_ = 0;
  if (staged_) return fill_staged();
  for (;;) {
    ssize_t n = fs_->read(fd_, buffer_, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    // A plain end of file leaves error_ at 0, which tells it from a failed read.
    if (n < 0) error_ = errno;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    end_ = static_cast<size_t>(n);
    file_pos_ += static_cast<uint64_t>(n);
    return true;
  }
}

size_t InputFile::read(void* dst, size_t size) {
  auto* out = static_cast<unsigned char*>(dst);
  size_t done = 0;
  while (done < size) {
    if (!fill()) break;
    size_t n = std::min(size - done, available());
    std::memcpy(out + done, data(), n);
    consume(n);
    done += n;
  }
  return done;
}

int InputFile::get_byte() {
  if (!fill()) return -1;
  return window_[pos_++];
}

bool InputFile::seek(uint64_t offset) {
  if (fd_ < 0) return false;
  // Within the buffered window the seek costs nothing.
  uint64_t window_start = file_pos_ - end_;
  // With file_pos_ 5000 and end_ 1000 the window covers 4000 to 5000, and a seek to 4200 sets pos_
  // to 200. The window's end counts as inside: the next fill goes on from there.
  if (offset >= window_start && offset <= file_pos_) {
    pos_ = static_cast<size_t>(offset - window_start);
    eof_ = false;
    return true;
  }
  fold(file_pos_);
  // Bytes away from the window come from the descriptor, staged or not.
  staged_ = nullptr;
  window_ = buffer_;
  if (fs_->seek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    // The data cannot be had from here on: end it, and say why.
    error_ = errno;
    eof_ = true;
    return false;
  }
  pos_ = end_ = 0;
  file_pos_ = offset;
  eof_ = false;
  return true;
}

bool InputFile::fill_staged() {
  const StagedBytes& staged = *staged_;
  if (file_pos_ < staged.size) {
    // A window stops at a block boundary or at the end of the staged bytes, so that fold can match
    // it to a block's stored register.
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(kBufferSize - file_pos_ % kBufferSize, staged.size - file_pos_));
    window_ = staged.data + file_pos_;
    end_ = n;
    file_pos_ += n;
    return true;
  }
  staged_ = nullptr;
  window_ = buffer_;
  // An error met while staging shows only now, after the good bytes before it were handed out.
  if (staged.error) error_ = staged.error;
  if (staged.error || staged.ended) {
    eof_ = true;
    return false;
  }
  // read goes on from the descriptor's own offset, which therefore must stand at staged.size here.
  return fill();  // the rest is read now
}

}  // namespace ombra

namespace ombra {

// Takes in the bytes from crc_upto_ up to `to`, but none past the window. Bytes read again after a
// seek back are not counted twice, and after a seek that skipped bytes nothing more is added,
// since a CRC cannot run across a gap.
void InputFile::fold(uint64_t to) {
  const uint64_t window_start = file_pos_ - end_;
  if (crc_upto_ < window_start || to <= crc_upto_) return;
  const uint64_t upto = std::min(to, file_pos_);
  if (upto <= crc_upto_) return;
  if (staged_ && crc_upto_ == window_start && upto == file_pos_ && window_start % kBufferSize == 0) {
    // A whole staged block: its register was taken as it was read.
    const size_t block = static_cast<size_t>(window_start / kBufferSize);
    const bool whole = file_pos_ == std::min<uint64_t>(window_start + kBufferSize, staged_->size);
    if (whole && block < staged_->blocks) {
      // Replaces the running register instead of extending it, so the stored one must cover the
      // file from offset 0 to this block's end.
      crc_ = staged_->block_crcs[block];
      crc_upto_ = upto;
      return;
    }
  }
  crc_ = crc32_update(crc_, window_ + (crc_upto_ - window_start), static_cast<size_t>(upto - crc_upto_));
  crc_upto_ = upto;
}

std::optional<uint32_t> InputFile::checksum_to(uint64_t offset) {
  fold(offset);
  if (offset == crc_upto_) return crc_;
  // Past crc_upto_ the bytes were not read yet or were skipped by a seek.
  if (fd_ < 0 || offset > crc_upto_) return std::nullopt;
  // Behind what was taken in: the bytes are read again, and vouched for
  // only when all of them up to crc_upto_ are still those read before.
  std::vector<unsigned char> chunk(1 << 16);
  uint32_t reg = kCrcStart, at_offset = kCrcStart;
  for (uint64_t at = 0; at < crc_upto_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), crc_upto_ - at));
    if (read_at(*fs_, fd_, at, chunk.data(), want) != static_cast<long>(want)) return std::nullopt;
    // For offset 70000 the second chunk starts at 65536: its first 4464 bytes give the answer, and
    // the register then runs on through the rest. An offset on a chunk's end belongs to that
    // chunk, so it is met once.
    if (at < offset && offset <= at + want) {
      const size_t before = static_cast<size_t>(offset - at);
      at_offset = crc32_update(reg, chunk.data(), before);
      reg = crc32_update(at_offset, chunk.data() + before, want - before);
    } else {
      reg = crc32_update(reg, chunk.data(), want);
    }
    at += want;
  }
  if (offset == 0) at_offset = kCrcStart;
  if (reg != crc_) return std::nullopt;
  return at_offset;
}

}  // namespace ombra
