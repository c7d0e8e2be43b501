#include "bundle/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>

namespace ombra {
namespace {

// Registers the decoders the library runs in this process. A filter it
// could only run through an outside program is left out: the whole reader
// is then built again without it.
struct archive* new_reader() {
  using Support = int (*)(struct archive*);
  static const Support kFilters[] = {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                                     archive_read_support_filter_xz,   archive_read_support_filter_lzma,
                                     archive_read_support_filter_zstd, archive_read_support_filter_lz4};
  static const Support kFormats[] = {archive_read_support_format_zip,  archive_read_support_format_7zip,
                                     archive_read_support_format_rar,  archive_read_support_format_rar5,
                                     archive_read_support_format_lha,  archive_read_support_format_cab,
                                     archive_read_support_format_tar,  archive_read_support_format_cpio};
  static bool usable[sizeof kFilters / sizeof kFilters[0]];
  static const bool probed = [] {
    for (size_t i = 0; i < sizeof kFilters / sizeof kFilters[0]; ++i) {
      struct archive* probe = archive_read_new();
      usable[i] = probe && kFilters[i](probe) == ARCHIVE_OK;
      archive_read_free(probe);
    }
    return true;
  }();
  (void)probed;
  struct archive* a = archive_read_new();
  if (!a) return nullptr;
  for (size_t i = 0; i < sizeof kFilters / sizeof kFilters[0]; ++i)
    if (usable[i]) kFilters[i](a);
  for (Support format : kFormats) format(a);
  return a;
}

}  // namespace

ArchiveReader::~ArchiveReader() { close(); }

void ArchiveReader::close() {
  if (archive_) archive_read_free(archive_);
  archive_ = nullptr;
}

void ArchiveReader::note_error() {
  const char* text = archive_ ? archive_error_string(archive_) : nullptr;
  error_ = text && *text ? text : "unreadable archive";
}

ArchiveReader::Opened ArchiveReader::open(int fd) {
  close();
  error_.clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error_ = "cannot read the file";
    return Opened::kError;
  }
  archive_ = new_reader();
  if (!archive_) {
    error_ = "out of memory";
    return Opened::kError;
  }
  if (archive_read_open_fd(archive_, fd, 65536) == ARCHIVE_OK) return Opened::kArchive;
  note_error();
  // No format took the file: it is no archive this reader knows.
  const bool unknown = archive_format(archive_) == 0 && archive_errno(archive_) == EILSEQ;
  close();
  return unknown ? Opened::kNotArchive : Opened::kError;
}

ArchiveReader::Next ArchiveReader::next(Member* member) {
  struct archive_entry* entry = nullptr;
  const int r = archive_read_next_header(archive_, &entry);
  if (r == ARCHIVE_EOF) return Next::kEnd;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    note_error();
    return Next::kError;
  }
  *member = Member{};
  member->regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
  member->encrypted = archive_entry_is_encrypted(entry) != 0;
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
    member->size = static_cast<uint64_t>(archive_entry_size(entry));
  return Next::kMember;
}

long ArchiveReader::read(void* dst, size_t size) {
  const la_ssize_t n = archive_read_data(archive_, dst, size);
  if (n < 0) {
    note_error();
    return -1;
  }
  return static_cast<long>(n);
}

}  // namespace ombra
