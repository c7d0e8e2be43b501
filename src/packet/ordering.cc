#include "packet/ordering.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "common/ascii.h"

namespace ombra {
namespace {

inline bool is_key_terminator(unsigned char c) { return c == 0x00 || c == 0x01 || c == 0x0A || c == 0x0D; }

// The identifier key of a message: the text after the full stop of the first
// ".MSGID" of its text, or an empty key.
const unsigned char* msgid_key(const unsigned char* buffer, const IndexEntry& e) {
  static const unsigned char kEmpty[1] = {0};
  const char* subject = reinterpret_cast<const char*>(buffer + e.subject);
  const char* text = subject + std::strlen(subject) + 1;
  const char* end = reinterpret_cast<const char*>(buffer + e.start + e.length - 1);  // the text's NUL
  std::string_view body(text, static_cast<size_t>(end - text));
  size_t at = body.find(".MSGID");
  if (at == std::string_view::npos) return kEmpty;
  return reinterpret_cast<const unsigned char*>(text + at + 1);
}

// Keys are compared eight bytes at a time while both have eight bytes left
// inside their messages: equal words without a terminator need no byte-wise
// look. The byte-wise loop decides everything else, so the result is that of
// compare_key and compare_key_nocase.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load_word(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// High bit set in each byte that is zero; exact for the lowest such byte
// (bytes above it may show false marks, which the callers never look at).
inline uint64_t zero_bytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Marks the key terminators (NUL, SOH, LF, CR); the lowest mark is exact.
// Text bytes are seldom below 0x0E, and a word without such a byte needs
// no closer look.
inline uint64_t terminator_bytes(uint64_t v) {
  if (((v - kOnes * 0x0E) & ~v & kHighs) == 0) return 0;
  return zero_bytes(v) | zero_bytes(v ^ (kOnes * 0x01)) | zero_bytes(v ^ (kOnes * 0x0A)) |
         zero_bytes(v ^ (kOnes * 0x0D));
}

// a-z to A-Z in every byte of a word; other bytes unchanged.
inline uint64_t fold_word(uint64_t v) {
  const uint64_t low7 = v & ~kHighs;
  const uint64_t from_a = low7 + kOnes * (0x80 - 'a');
  const uint64_t past_z = low7 + kOnes * (0x80 - 'z' - 1);
  const uint64_t lower = from_a & ~past_z & ~v & kHighs;
  return v - (lower >> 2);
}

// Words are read little-endian, so the first byte of a key is the lowest.
static_assert(std::endian::native == std::endian::little);

template <bool kFold>
int compare_within(const unsigned char* a, const unsigned char* a_end, const unsigned char* b,
                   const unsigned char* b_end) {
  while (a_end - a >= 8 && b_end - b >= 8) {
    const uint64_t raw = load_word(a), other = load_word(b);
    const uint64_t x = kFold && raw != other ? fold_word(raw) : raw;
    const uint64_t y = kFold && raw != other ? fold_word(other) : other;
    if (x == y) {
      if (terminator_bytes(raw)) return 0;
      a += 8;
      b += 8;
      continue;
    }
    // The first byte that differs decides, unless a common terminator
    // comes before it.
    const int differ = std::countr_zero(x ^ y) >> 3;
    if (differ > 0) {
      const uint64_t ends = terminator_bytes(raw);
      if (ends && (std::countr_zero(ends) >> 3) < differ) return 0;
    }
    const unsigned xb = (x >> (8 * differ)) & 0xFF, yb = (y >> (8 * differ)) & 0xFF;
    return xb < yb ? -1 : 1;
  }
  return kFold ? compare_key_nocase(a, b) : compare_key(a, b);
}

}  // namespace

int compare_key(const unsigned char* a, const unsigned char* b) {
  for (size_t i = 0;; ++i) {
    unsigned char x = a[i], y = b[i];
    if (x < y) return -1;
    if (x > y) return 1;
    if (is_key_terminator(x)) return 0;
  }
}

int compare_key_nocase(const unsigned char* a, const unsigned char* b) {
  for (size_t i = 0;; ++i) {
    unsigned char x = ascii_upper(a[i]), y = ascii_upper(b[i]);
    if (x < y) return -1;
    if (x > y) return 1;
    if (is_key_terminator(a[i])) return 0;
  }
}

int compare_messages(const unsigned char* buffer, const IndexEntry& p, const IndexEntry& q) {
  const unsigned char* p_end = buffer + p.start + p.length;
  const unsigned char* q_end = buffer + q.start + q.length;
  if (int r = compare_within<false>(buffer + p.area, p_end, buffer + q.area, q_end)) return r;
  if (int r = compare_within<true>(buffer + p.subject, p_end, buffer + q.subject, q_end)) return r;
  if (p.date != q.date) return p.date < q.date ? -1 : 1;
  return compare_key(msgid_key(buffer, p), msgid_key(buffer, q));
}

namespace {

// The bytes of a key up to and including its first terminator. Two keys
// compare equal exactly when these spans are the same (after folding, for
// subjects), so a hash of the span tells keys apart. The span is hashed in
// words of eight bytes counted from the key's start, read whole while the
// message leaves room and gathered byte by byte near its end: the same span
// gives the same hash wherever it lies.
inline uint64_t mix(uint64_t h, uint64_t word) { return (h ^ word) * 0x9E3779B97F4A7C15ull; }

template <bool kFold>
uint64_t key_hash(const unsigned char* p, const unsigned char* end) {
  uint64_t h = 0;
  while (end - p >= 8) {
    const uint64_t raw = load_word(p);
    const uint64_t word = kFold ? fold_word(raw) : raw;
    if (const uint64_t ends = terminator_bytes(raw)) {
      const int last = std::countr_zero(ends) >> 3;  // the first terminator
      const uint64_t keep = last == 7 ? ~0ull : (1ull << (8 * (last + 1))) - 1;
      return mix(h, word & keep);
    }
    h = mix(h, word);
    p += 8;
  }
  uint64_t word = 0;
  for (int k = 0;; ++p) {
    const unsigned char c = *p;
    word |= static_cast<uint64_t>(kFold ? ascii_upper(c) : c) << (8 * k);
    if (is_key_terminator(c)) return mix(h, word);
    if (++k == 8) {
      h = mix(h, word);
      word = 0;
      k = 0;
    }
  }
}

template <bool kFold>
int compare_field(const unsigned char* buffer, const IndexEntry& p, const IndexEntry& q, uint32_t IndexEntry::*key) {
  return compare_within<kFold>(buffer + p.*key, buffer + p.start + p.length, buffer + q.*key,
                               buffer + q.start + q.length);
}

// How many keys ahead of the one being hashed are asked for.
constexpr uint32_t kKeysAhead = 8;

// Ranks the keys of one kind: afterwards rank[i] is the place of entry i's
// key among the distinct keys of the load. With `group` (the area ranks),
// keys are told apart and ranked within their group only: entries of
// different areas never reach the subject comparison. Only distinct keys
// are ever compared.
template <bool kFold>
void rank_keys(const unsigned char* buffer, const IndexEntry* entries, uint32_t n, uint32_t IndexEntry::*key,
               const uint32_t* group, SortSpace& s, std::vector<uint32_t>& rank) {
  size_t table = 16;
  while (table < 2 * static_cast<size_t>(n)) table *= 2;
  const size_t mask = table - 1;
  s.slots.assign(table, 0);  // 0 is empty, else the key's number + 1
  s.distinct.clear();
  s.hashes.clear();
  rank.resize(n);
  auto group_of = [group](uint32_t i) { return group ? group[i] : 0u; };
  for (uint32_t i = 0; i < n; ++i) {
    const IndexEntry& e = entries[i];
    // The keys lie a message apart in the buffer: the ones to come are
    // asked for while this one is hashed.
    if (i + kKeysAhead < n) __builtin_prefetch(buffer + entries[i + kKeysAhead].*key);
    const uint64_t h = mix(key_hash<kFold>(buffer + e.*key, buffer + e.start + e.length), group_of(i));
    size_t slot = static_cast<size_t>(h >> 32) & mask;
    for (;;) {
      const uint32_t taken = s.slots[slot];
      if (taken == 0) {
        s.slots[slot] = static_cast<uint32_t>(s.distinct.size()) + 1;
        rank[i] = static_cast<uint32_t>(s.distinct.size());
        s.distinct.push_back(i);
        s.hashes.push_back(h);
        break;
      }
      const uint32_t d = taken - 1;
      const uint32_t other = s.distinct[d];
      if (s.hashes[d] == h && group_of(other) == group_of(i) &&
          compare_field<kFold>(buffer, entries[other], e, key) == 0) {
        rank[i] = d;
        break;
      }
      slot = (slot + 1) & mask;
    }
  }
  const uint32_t count = static_cast<uint32_t>(s.distinct.size());
  s.order.resize(count);
  for (uint32_t d = 0; d < count; ++d) s.order[d] = d;
  std::sort(s.order.begin(), s.order.end(), [&](uint32_t a, uint32_t b) {
    const uint32_t x = s.distinct[a], y = s.distinct[b];
    if (group_of(x) != group_of(y)) return group_of(x) < group_of(y);
    return compare_field<kFold>(buffer, entries[x], entries[y], key) < 0;
  });
  s.place.resize(count);
  for (uint32_t place = 0; place < count; ++place) s.place[s.order[place]] = place;
  for (uint32_t i = 0; i < n; ++i) rank[i] = s.place[rank[i]];
}

// Sorts by the ranks of the areas and subjects of the load, which compare
// as numbers; the ranks and records take memory of their own.
void sort_by_ranks(const unsigned char* buffer, IndexEntry* entries, uint32_t n, SortSpace& space) {
  rank_keys<false>(buffer, entries, n, &IndexEntry::area, nullptr, space, space.area_rank);
  rank_keys<true>(buffer, entries, n, &IndexEntry::subject, space.area_rank.data(), space, space.subject_rank);
  space.records.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t area = space.area_rank[i], subject = space.subject_rank[i];
    space.records[i] = {area << 48 | subject << 32 | entries[i].date, i};
  }
  std::sort(space.records.begin(), space.records.end(), [&](const SortSpace::Record& a, const SortSpace::Record& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return compare_key(msgid_key(buffer, entries[a.entry]), msgid_key(buffer, entries[b.entry])) < 0;
  });
  space.moved.resize(n);
  for (uint32_t i = 0; i < n; ++i) space.moved[i] = entries[space.records[i].entry];
  std::copy(space.moved.begin(), space.moved.end(), entries);
}

}  // namespace

// The load is sorted on small records held in cache instead of comparing
// message text spread over the master buffer: each key is read once to rank
// it among the load's distinct keys, and one 64-bit number then stands for
// area, subject and date. Only entries equal in all three look at their
// texts, for the identifier key.
void sort_index(const unsigned char* buffer, MessageIndex& index, SortSpace& space) {
  const uint32_t n = index.count;
  if (n < 3) return;
  IndexEntry* entries = index.entries;
  auto sort_in_place = [buffer, entries, n] {
    std::sort(entries, entries + n,
              [buffer](const IndexEntry& p, const IndexEntry& q) { return compare_messages(buffer, p, q) < 0; });
  };
  if (n > 0xFFFF) return sort_in_place();  // ranks are 16 bits wide
  try {
    sort_by_ranks(buffer, entries, n, space);
  } catch (const std::bad_alloc&) {
    // No room for the ranks: the same order, found without them.
    sort_in_place();
  }
}

void sort_index(const unsigned char* buffer, MessageIndex& index) {
  SortSpace space;
  sort_index(buffer, index, space);
}

}  // namespace ombra
