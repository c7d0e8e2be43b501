#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ombra {

/// Plain operations on an open file. Each returns false with errno set
/// when the system refuses it.
bool write_all(int fd, const void* data, size_t size);
bool write_at(int fd, uint64_t offset, const void* data, size_t size);
/// Writes `size` zero bytes at `offset`.
bool write_zeros_at(int fd, uint64_t offset, uint64_t size);
/// Reads up to `size` bytes from `offset`; the count read, -1 on failure.
long read_at(int fd, uint64_t offset, void* dst, size_t size);
bool sync_file(int fd);
/// Syncs the data, and of the metadata only what reading it back needs.
bool sync_data(int fd);
bool cut_file(int fd, uint64_t size);
void close_file(int fd);

}  // namespace ombra
