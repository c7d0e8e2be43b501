#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_system.h"

struct archive;

namespace ombra {

/// Reads the members of an archive file one after another, through the
/// archive library, without ever touching a path: the archive comes from an
/// open descriptor and the members' data goes to the caller. Only formats
/// and filters the library decodes in its own process are enabled, and no
/// format that refers to files outside the archive.
class ArchiveReader {
 public:
  ArchiveReader() = default;
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  enum class Opened { kArchive, kNotArchive, kError };
  /// Starts reading the archive in `fd`, a descriptor of `fs`, from its
  /// first byte (the library reads the descriptor itself). kNotArchive when
  /// the library recognises no archive format in it.
  Opened open(FileSystem& fs, int fd);

  /// One member as its header describes it.
  struct Member {
    bool regular = false;    // a file with data, not a link, directory or device
    bool encrypted = false;  // its data or its header is encrypted
    std::optional<uint64_t> size;  // the size the header declares, if any
  };
  enum class Next { kMember, kEnd, kError };
  /// Moves to the next member.
  Next next(Member* member);
  /// Reads up to `size` bytes of the current member's data: the count, 0 at
  /// its end, -1 on an error.
  long read(void* dst, size_t size);

  /// The library's description of the last error.
  const std::string& error() const { return error_; }

 private:
  Opened start(FileSystem& fs, int fd, bool streaming_zip);
  Next fetch(Member* member);
  void close();
  void note_error();

  ::archive* archive_ = nullptr;
  // The first header, read when the archive was opened.
  Next first_ = Next::kError;
  Member first_member_;
  bool first_pending_ = false;
  std::string error_;
};

}  // namespace ombra
