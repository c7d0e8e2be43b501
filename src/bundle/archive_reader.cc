#include "bundle/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <stdio.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace ombra {
namespace {

// The archive library is loaded on first use rather than linked: loading it
// and the libraries it needs costs more than a whole run over a small spool,
// and most runs unpack nothing.
#define OMBRA_ARCHIVE_CALLS(X) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_is_encrypted) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_errno) \
  X(archive_error_string) \
  X(archive_format) \
  X(archive_read_data) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_fd) \
  X(archive_read_support_filter_bzip2) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_filter_lz4) \
  X(archive_read_support_filter_lzma) \
  X(archive_read_support_filter_xz) \
  X(archive_read_support_filter_zstd) \
  X(archive_read_support_format_7zip) \
  X(archive_read_support_format_cab) \
  X(archive_read_support_format_cpio) \
  X(archive_read_support_format_lha) \
  X(archive_read_support_format_rar) \
  X(archive_read_support_format_rar5) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_support_format_zip_streamable)

struct ArchiveLibrary {
#define OMBRA_ARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
  OMBRA_ARCHIVE_CALLS(OMBRA_ARCHIVE_POINTER)
#undef OMBRA_ARCHIVE_POINTER
  bool loaded = false;
  std::string error;  // why it could not be loaded
};

// The library's run-time name, that of the version the tool is built with.
constexpr const char* kArchiveLibraryName = "libarchive.so.13";

ArchiveLibrary load_archive_library() {
  ArchiveLibrary l;
  void* handle = ::dlopen(kArchiveLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    l.error = std::string("the archive library cannot be loaded: ") + (why ? why : kArchiveLibraryName);
    return l;
  }
#define OMBRA_ARCHIVE_RESOLVE(name)                                      \
  l.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!l.name) {                                                         \
    l.error = std::string("the archive library lacks ") + #name;         \
    return l;                                                            \
  }
  OMBRA_ARCHIVE_CALLS(OMBRA_ARCHIVE_RESOLVE)
#undef OMBRA_ARCHIVE_RESOLVE
  l.loaded = true;
  return l;
}

const ArchiveLibrary& lib() {
  static const ArchiveLibrary library = load_archive_library();
  return library;
}

// Registers the decoders the library runs in this process. A filter it
// could only run through an outside program is left out: the whole reader
// is then built again without it.
// A ZIP archive is read from its central directory, which lists every
// member: one cut short, or whose end record is damaged, is recognised only
// by reading its members one after another (`streaming_zip`).
struct archive* new_reader(bool streaming_zip) {
  using Support = int (*)(struct archive*);
  static const Support kFilters[] = {lib().archive_read_support_filter_gzip, lib().archive_read_support_filter_bzip2,
                                     lib().archive_read_support_filter_xz,   lib().archive_read_support_filter_lzma,
                                     lib().archive_read_support_filter_zstd, lib().archive_read_support_filter_lz4};
  static const Support kFormats[] = {lib().archive_read_support_format_7zip,
                                     lib().archive_read_support_format_rar,  lib().archive_read_support_format_rar5,
                                     lib().archive_read_support_format_lha,  lib().archive_read_support_format_cab,
                                     lib().archive_read_support_format_tar,  lib().archive_read_support_format_cpio};
  static bool usable[sizeof kFilters / sizeof kFilters[0]];
  static const bool probed = [] {
    for (size_t i = 0; i < sizeof kFilters / sizeof kFilters[0]; ++i) {
      struct archive* probe = lib().archive_read_new();
      usable[i] = probe && kFilters[i](probe) == ARCHIVE_OK;
      lib().archive_read_free(probe);
    }
    return true;
  }();
  (void)probed;
  struct archive* a = lib().archive_read_new();
  if (!a) return nullptr;
  for (size_t i = 0; i < sizeof kFilters / sizeof kFilters[0]; ++i)
    if (usable[i]) kFilters[i](a);
  if (streaming_zip) {
    lib().archive_read_support_format_zip_streamable(a);
  } else {
    lib().archive_read_support_format_zip_seekable(a);
    for (Support format : kFormats) format(a);
  }
  return a;
}

}  // namespace

ArchiveReader::~ArchiveReader() { close(); }

void ArchiveReader::close() {
  if (archive_) lib().archive_read_free(archive_);
  archive_ = nullptr;
}

void ArchiveReader::note_error() {
  const char* text = archive_ ? lib().archive_error_string(archive_) : nullptr;
  error_ = text && *text ? text : "truncated or damaged archive";
}

ArchiveReader::Opened ArchiveReader::open(FileSystem& fs, int fd) {
  const Opened whole = start(fs, fd, false);
  if (whole != Opened::kNotArchive) return whole;
  if (start(fs, fd, true) == Opened::kNotArchive) return Opened::kNotArchive;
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

ArchiveReader::Opened ArchiveReader::start(FileSystem& fs, int fd, bool streaming_zip) {
  close();
  error_.clear();
  if (fs.seek(fd, 0, SEEK_SET) != 0) {
    error_ = "cannot read the file";
    return Opened::kError;
  }
  if (!lib().loaded) {
    error_ = lib().error;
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
  if (lib().archive_read_open_fd(archive_, fd, 65536) == ARCHIVE_OK) first_ = fetch(&first_member_);
  if (first_ != Next::kError) {
    first_pending_ = true;
    return Opened::kArchive;
  }
  note_error();
  const bool unknown = lib().archive_format(archive_) == 0 && lib().archive_errno(archive_) == EILSEQ;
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

// Bundles are read on several threads at once. The library converts each
// header's time through the C library's time zone, state the whole process
// shares, so headers are read one at a time; the members' bytes are not.
namespace {
std::mutex& header_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

ArchiveReader::Next ArchiveReader::fetch(Member* member) {
  struct archive_entry* entry = nullptr;
  int r;
  {
    std::lock_guard<std::mutex> lock(header_lock());
    r = lib().archive_read_next_header(archive_, &entry);
  }
  if (r == ARCHIVE_EOF) return Next::kEnd;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    note_error();
    return Next::kError;
  }
  *member = Member{};
  member->regular = lib().archive_entry_filetype(entry) == AE_IFREG && lib().archive_entry_hardlink(entry) == nullptr;
  member->encrypted = lib().archive_entry_is_encrypted(entry) != 0;
  if (lib().archive_entry_size_is_set(entry) && lib().archive_entry_size(entry) >= 0)
    member->size = static_cast<uint64_t>(lib().archive_entry_size(entry));
  return Next::kMember;
}

long ArchiveReader::read(void* dst, size_t size) {
  const la_ssize_t n = lib().archive_read_data(archive_, dst, size);
  if (n < 0) {
    note_error();
    return -1;
  }
  return static_cast<long>(n);
}

}  // namespace ombra
