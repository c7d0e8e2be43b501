#pragma once
#include <cstdint>

namespace ombra {

/// One buffered message. Every field that locates bytes is an offset into the
/// master buffer.
struct IndexEntry {
  uint32_t start;    // first byte of the 34-byte message header
  uint32_t length;   // header through the NUL that ends the text
  uint32_t area;     // byte after "AREA:", or a NUL byte for netmail
  uint32_t subject;  // inside the subject, past the skipped prefixes
  uint32_t date;     // calendar time, 0xFFFFFFFF when unknown
};
static_assert(sizeof(IndexEntry) == 20);

/// The messages of one buffer load, in reading order until sorted.
struct MessageIndex {
  IndexEntry* entries = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;

  /// Empties it for the next load. Nothing reads an entry at or past the
  /// count, and clearing a full index costs as much as reading a small
  /// source: the entries stay as they are.
  void clear() { count = 0; }
};

}  // namespace ombra
