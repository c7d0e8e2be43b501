#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace ombra {

/// Plain operations on an open file of `fs`. Each returns false with errno
/// set when the system refuses it.
bool write_all(FileSystem& fs, int fd, const void* data, size_t size);
bool write_at(FileSystem& fs, int fd, uint64_t offset, const void* data, size_t size);
/// Writes `size` zero bytes at `offset`.
bool write_zeros_at(FileSystem& fs, int fd, uint64_t offset, uint64_t size);
/// Reads up to `size` bytes from `offset`; the count read, -1 on failure.
long read_at(FileSystem& fs, int fd, uint64_t offset, void* dst, size_t size);
bool sync_file(FileSystem& fs, int fd);
/// Syncs the data, and of the metadata only what reading it back needs.
bool sync_data(FileSystem& fs, int fd);
bool cut_file(FileSystem& fs, int fd, uint64_t size);
void close_file(FileSystem& fs, int fd);

}  // namespace ombra
