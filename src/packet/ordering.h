#pragma once
#include <cstdint>
#include <vector>

#include "packet/index.h"

namespace ombra {

/// Compares two keys byte by byte (unsigned) up to a common SOH, LF, CR or
/// NUL: -1, 0 or +1.
int compare_key(const unsigned char* a, const unsigned char* b);

/// As compare_key with ASCII letters folded to upper case.
int compare_key_nocase(const unsigned char* a, const unsigned char* b);

/// Orders two buffered messages by area, subject, date, then the text after
/// the first ".MSGID" of their texts.
int compare_messages(const unsigned char* buffer, const IndexEntry& p, const IndexEntry& q);

/// Working memory of sort_index, kept from one load to the next so that a
/// run allocates it once. It holds numbers derived from the keys, never the
/// keys themselves.
struct SortSpace {
  struct Record {
    uint64_t rank;     // area rank, subject rank, date: compare_messages' first three steps
    uint32_t entry;    // position in the index before sorting
  };
  std::vector<Record> records;
  std::vector<uint32_t> area_rank, subject_rank;  // of each entry
  std::vector<uint32_t> slots;                // hash table of distinct keys
  std::vector<uint32_t> distinct;             // a representative entry per distinct key
  std::vector<uint64_t> hashes;               // of each distinct key
  std::vector<uint32_t> order, place;         // distinct keys in key order, and their places
  std::vector<IndexEntry> moved;
};

/// Sorts the load by compare_messages; a load of fewer than three messages
/// keeps its reading order.
void sort_index(const unsigned char* buffer, MessageIndex& index, SortSpace& space);
void sort_index(const unsigned char* buffer, MessageIndex& index);

}  // namespace ombra
