#pragma once
// Operations on the entries of an open directory `dirfd` of `fs`, by the
// names they are spelled with: no name table and no waiting for background work. The
// directory and its background work share them.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/entry_types.h"
#include "platform/file_system.h"

namespace ombra {

/// Whether `error` is what file systems that do not offer an operation at
/// all answer for it (FUSE and SMB mounts among them).
bool refused(int error);

/// Whether `name` still denotes the file `id` at the size read.
bool still_the_file(FileSystem& fs, int dirfd, const std::string& name, const FileIdentity& id);

/// Size and stamp of a regular file named exactly `name`; false when it is
/// missing or not a regular file.
bool facts_at(FileSystem& fs, int dirfd, const std::string& name, FileFacts* out);

/// Copies the regular file `in` into a file created exclusively as `to`,
/// with its last-write time, and brings the copy and its entry to the disk.
/// On failure nothing is left under `to`.
bool copy_into_new(FileSystem& fs, int dirfd, int in, const char* to);

/// Renames `from` to `to` without ever replacing a file: a rename that
/// cannot replace, else a link and an unlink, else what `fallback` says.
bool rename_noreplace(FileSystem& fs, int dirfd, const char* from, const char* to, RenameFallback fallback);

/// Opens the regular file `actual` for reading, without following a link;
/// `status`, when given, gets its status. -1 on failure.
int open_regular(FileSystem& fs, int dirfd, const std::string& actual, struct stat* status = nullptr);
/// Opens the existing regular file `actual` for writing; -1 on failure with
/// errno set.
int open_regular_for_writing(FileSystem& fs, int dirfd, const std::string& actual);

/// Up to `size` bytes from the start of the open file `fd`.
long read_fd_head(FileSystem& fs, int fd, void* dst, size_t size);

/// Up to `size` bytes from the start of the regular file `actual`; -1 when
/// it cannot be opened.
long read_file_head(FileSystem& fs, int dirfd, const std::string& actual, void* dst, size_t size);

/// Deletes `name` when it is still the file `id` at the size read, checked
/// right before, and no other process holds it open for writing (where the
/// system can tell). False when the file is kept.
bool unlink_if_unchanged(FileSystem& fs, int dirfd, const std::string& name, const FileIdentity& id);

/// What the open file `fd` tells of a writer still at work on it.
bool probe_fd(FileSystem& fs, int fd, WriteProbe* out);

/// Packs a local time into the stamp format: year-1980, month and day in the
/// high 16 bits, hour, minute and seconds/2 in the low 16 bits. Times before
/// 1980 or after 2107-12-31 23:59:58 give the stamp of those moments.
uint32_t pack_stamp(int64_t unix_seconds);

}  // namespace ombra
