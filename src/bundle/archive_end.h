#pragma once
// Where an archive's format says it ends: a bundle still being written (a
// mailer receiving it) ends elsewhere, or nowhere yet.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombra {

/// Bytes from the start of a file that archive_ended looks at.
inline constexpr size_t kArchiveHeadBytes = 512;  // a tar header
/// Bytes from the end: a ZIP archive's end record and its longest comment.
inline constexpr size_t kArchiveTailBytes = 22 + 65535;

/// Whether the archive of `size` bytes whose first bytes are `head` (up to
/// kArchiveHeadBytes) and last bytes `tail` (up to kArchiveTailBytes) ends
/// where its format says an archive ends: ZIP, its end-of-central-directory
/// record; 7-Zip, a next header inside the file; RAR 5, its end header; tar,
/// two zero blocks; LHA, the final zero byte; CAB, the size its header
/// gives. A format without a reliable end mark (RAR 4, cpio, ar, every
/// compressed stream) and one not known here never count as ended.
bool archive_ended(std::string_view head, std::string_view tail, uint64_t size);

}  // namespace ombra
