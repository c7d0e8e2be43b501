/*
 * Writes archives into memory with libarchive and reads the regular members of a ZIP archive back
 * out. Both writers follow one path: choose the format and options, open the archive on a string
 * that the append callback fills, write a header and then the data for each member, and close.
 * Format, filter and encryption have to be set before the open, and the string is a whole archive
 * only after the close. A refused step in the writers throws, while reading reports failure
 * through its return value.
 */
#include "bundle_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace testlib {
namespace {

// The write callback: `out` is the string given to archive_write_open as client data. Returning
// the full size tells libarchive that the block was taken whole; a negative value would mean
// failure.
la_ssize_t append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// Throws on ARCHIVE_WARN too, not only on errors, so a member that libarchive had to alter stops
// the test.
void check(struct archive* a, int r, const char* what) {
  if (r != ARCHIVE_OK) throw std::runtime_error(std::string(what) + ": " + archive_error_string(a));
}

}  // namespace

std::string make_zip(const std::vector<BundleMember>& members, const std::string& passphrase) {
  std::string out;
  struct archive* a = archive_write_new();
  check(a, archive_write_set_format_zip(a), "format");
  check(a, archive_write_set_options(a, "zip:compression=deflate"), "options");
  if (!passphrase.empty()) {
    check(a, archive_write_set_options(a, "zip:encryption=zipcrypt"), "encryption");
    check(a, archive_write_set_passphrase(a, passphrase.c_str()), "passphrase");
  }
  // No padding of the last block: the archive ends where its data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  check(a, archive_write_open(a, &out, nullptr, append, nullptr), "open");
  for (const BundleMember& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    // A fixed time keeps the time fields independent of when the test runs.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.kind) {
      case BundleMember::Kind::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size has to be set before the header goes out, since archive_write_data takes no
        // more than was declared.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case BundleMember::Kind::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        // For a link, `data` is the target and travels in the entry, so no data is written after
        // the header.
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case BundleMember::Kind::kDirectory:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
    }
    check(a, archive_write_header(a, e), "header");
    if (m.kind == BundleMember::Kind::kFile && !m.data.empty() &&
        archive_write_data(a, m.data.data(), m.data.size()) != static_cast<la_ssize_t>(m.data.size()))
      throw std::runtime_error(std::string("data: ") + archive_error_string(a));
    archive_entry_free(e);
  }
  // Closing writes the ZIP central directory, without which readers cannot list the members.
  check(a, archive_write_close(a), "close");
  archive_write_free(a);
  return out;
}

std::string make_archive(const std::string& format, const std::vector<BundleMember>& members,
                         const std::string& filter) {
  std::string out;
  struct archive* a = archive_write_new();
  // An unknown format name fails here and throws. A member's `kind` is not looked at below: each
  // one is written as a regular file.
  check(a, archive_write_set_format_by_name(a, format.c_str()), "format");
  if (!filter.empty()) check(a, archive_write_add_filter_by_name(a, filter.c_str()), "filter");
  archive_write_set_bytes_in_last_block(a, 1);
  check(a, archive_write_open(a, &out, nullptr, append, nullptr), "open");
  for (const BundleMember& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    check(a, archive_write_header(a, e), "header");
    if (!m.data.empty() &&
        archive_write_data(a, m.data.data(), m.data.size()) != static_cast<la_ssize_t>(m.data.size()))
      throw std::runtime_error(std::string("data: ") + archive_error_string(a));
    archive_entry_free(e);
  }
  check(a, archive_write_close(a), "close");
  archive_write_free(a);
  return out;
}

std::string make_bundle(const std::vector<std::string>& packets) {
  std::vector<BundleMember> members;
  // Numbers start at 0, so three packets become p0.pkt, p1.pkt and p2.pkt; `kind` keeps its
  // default, kFile.
  for (size_t i = 0; i < packets.size(); ++i) members.push_back({"p" + std::to_string(i) + ".pkt", packets[i]});
  return make_zip(members);
}

}  // namespace testlib

namespace testlib {

// On false, `members` may still hold what was read before the failure, the last one possibly cut
// short.
bool read_zip(const std::string& zip, std::vector<std::string>* members) {
  members->clear();
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  bool ok = archive_read_open_memory(a, zip.data(), zip.size()) == ARCHIVE_OK;
  struct archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while (ok && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string data;
    char buffer[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    // A member ends with n equal to 0; a negative n is a read error and ends the outer loop.
    ok = n == 0;
    members->push_back(std::move(data));
  }
  // Only reaching the end of the archive counts as success, so any other status from the header
  // loop gives false.
  ok = ok && r == ARCHIVE_EOF;
  archive_read_free(a);
  return ok;
}

}  // namespace testlib
