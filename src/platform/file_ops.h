#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ombra {

struct FileIdentity;  // platform/directory.h

/// The same file (device and inode), whatever happened to it since.
bool same_inode(const FileIdentity& a, const FileIdentity& b);

/// The identity of the open file `fd`, its size now included; false when it
/// cannot be had.
bool identity_of(int fd, FileIdentity* out);
/// The identity of the regular file `name` of the directory `dirfd`, links
/// not followed; false when there is no such regular file.
bool identity_at(int dirfd, const std::string& name, FileIdentity* out);

/// Plain operations on an open file. Each returns false with errno set
/// when the system refuses it.
bool write_all(int fd, const void* data, size_t size);
bool write_at(int fd, uint64_t offset, const void* data, size_t size);
/// Reads up to `size` bytes from `offset`; the count read, -1 on failure.
long read_at(int fd, uint64_t offset, void* dst, size_t size);
bool sync_file(int fd);
/// Syncs the data, and of the metadata only what reading it back needs.
bool sync_data(int fd);
bool cut_file(int fd, uint64_t size);
bool set_modified(int fd, int64_t sec, int64_t nsec);
void close_file(int fd);

}  // namespace ombra
