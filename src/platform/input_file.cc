/*
 * Reads a descriptor through a window of buffered bytes: fill() loads it when it is used up, and
 * read() and get_byte() take from it. file_pos_ is the offset just past the window, so the window
 * starts at file_pos_ - end_. An error stays in error_ until attach() and keeps fill() from
 * reading the file again.
 */
#include "platform/input_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/stream_buffer.h"

namespace ombra {

InputFile::~InputFile() { close(); }

void InputFile::attach(int fd, unsigned char* buffer) {
  // Closes the descriptor held before, so `fd` must not be that same one.
  close();
  fd_ = fd;
  buffer_ = stream_buffer(buffer, own_, kBufferSize);
  pos_ = end_ = 0;
  file_pos_ = 0;
  eof_ = false;
  error_ = 0;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pos_ = end_ = 0;
}

bool InputFile::fill() {
  if (pos_ < end_) return true;
  if (fd_ < 0 || error_) {
    eof_ = true;
    return false;
  }
  pos_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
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
  return buffer_[pos_++];
}

bool InputFile::seek(uint64_t offset) {
  if (fd_ < 0) return false;
  // Within the buffered window the seek costs nothing.
  uint64_t window_start = file_pos_ - end_;
  // With 65536 bytes read and 32768 buffered, the window starts at 32768, and a seek to 40000 sets
  // pos_ to 7232. An offset equal to file_pos_ leaves nothing buffered, and the next fill() reads
  // on.
  if (offset >= window_start && offset <= file_pos_) {
    pos_ = static_cast<size_t>(offset - window_start);
    eof_ = false;
    return true;
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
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

}  // namespace ombra
