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
// A ZIP archive is read from its central directory, which lists every
// member: one cut short, or whose end record is damaged, is recognised only
// by reading its members one after another (`streaming_zip`).
struct archive* new_reader(bool streaming_zip) {
  using Support = int (*)(struct archive*);
  static const Support kFilters[] = {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                                     archive_read_support_filter_xz,   archive_read_support_filter_lzma,
                                     archive_read_support_filter_zstd, archive_read_support_filter_lz4};
  static const Support kFormats[] = {archive_read_support_format_7zip,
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
  if (streaming_zip) {
    archive_read_support_format_zip_streamable(a);
  } else {
    archive_read_support_format_zip_seekable(a);
    for (Support format : kFormats) format(a);
  }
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
  error_ = text && *text ? text : "truncated or damaged archive";
}

ArchiveReader::Opened ArchiveReader::open(int fd) {
  const Opened whole = start(fd, false);
  if (whole != Opened::kNotArchive) return whole;
  if (start(fd, true) == Opened::kNotArchive) return Opened::kNotArchive;
  // A ZIP archive without its end: report the first fault among its
  // members, or else the missing end.
  bool fault = false;
  for (Member m; !fault && first_ == Next::kMember; first_ = fetch(&m)) {
    char buffer[16384];
    long n;
    while ((n = read(buffer, sizeof buffer)) > 0) {
    }
    fault = n < 0;
  }
  if (!fault && first_ != Next::kError) error_ = "truncated or damaged archive";
  close();
  return Opened::kError;
}

ArchiveReader::Opened ArchiveReader::start(int fd, bool streaming_zip) {
  close();
  error_.clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error_ = "cannot read the file";
    return Opened::kError;
  }
  archive_ = new_reader(streaming_zip);
  if (!archive_) {
    error_ = "out of memory";
    return Opened::kError;
  }
  // The format is chosen as the first header is read.
  first_ = Next::kError;
  first_pending_ = false;
  if (archive_read_open_fd(archive_, fd, 65536) == ARCHIVE_OK) first_ = fetch(&first_member_);
  if (first_ != Next::kError) {
    first_pending_ = true;
    return Opened::kArchive;
  }
  note_error();
  const bool unknown = archive_format(archive_) == 0 && archive_errno(archive_) == EILSEQ;
  close();
  return unknown ? Opened::kNotArchive : Opened::kError;
}

ArchiveReader::Next ArchiveReader::next(Member* member) {
  if (first_pending_) {
    first_pending_ = false;
    *member = first_member_;
    return first_;
  }
  return fetch(member);
}

ArchiveReader::Next ArchiveReader::fetch(Member* member) {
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
