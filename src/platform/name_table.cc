#include "platform/name_table.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"

namespace ombra {

size_t NameTable::folded_hash(std::string_view s) noexcept {
  // Eight bytes at a time with bit 0x20 of each cleared: names equal but
  // for ASCII case hash alike (a few other bytes pair up too, which only the
  // equality test then tells apart).
  constexpr uint64_t kFold = 0xDFDFDFDFDFDFDFDFull;
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ (w & kFold)) * 0xFF51AFD7ED558CCDull;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ (w & kFold)) * 0xFF51AFD7ED558CCDull;
  }
  // A product's low bits depend on its factors' low bits alone: the high
  // ones are folded down, so that names differing in their last characters
  // (packet names counting up) spread over the whole index.
  h ^= h >> 32;
  h *= 0xC4CEB9FE1A85EC53ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

bool NameTable::folded_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;  // the usual case: spelled alike
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(static_cast<unsigned char>(a[i])) != ascii_upper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void NameTable::clear() {
  bytes_.clear();
  slots_.clear();
  used_slots_ = live_ = regular_ = dead_bytes_ = 0;
}

void NameTable::add(std::string_view name, bool regular) {
  // A name of the system is at most 255 bytes; the length field takes more.
  const size_t length = std::min<size_t>(name.size(), 0xFFFF);
  const uint32_t offset = static_cast<uint32_t>(bytes_.size());
  bytes_.push_back(static_cast<char>(length & 0xFF));
  bytes_.push_back(static_cast<char>(length >> 8));
  bytes_.push_back(static_cast<char>(kLive | (regular ? kRegular : 0)));
  bytes_.insert(bytes_.end(), name.data(), name.data() + length);
  ++live_;
  if (regular) ++regular_;
  // At most seven slots in ten taken, gone ones included; rebuilt, at most
  // half of them.
  if ((used_slots_ + 1) * 10 > slots_.size() * 7)
    grow_index();
  else
    place(offset);
}

void NameTable::grow_index() {
  size_t capacity = std::max<size_t>(slots_.size(), 64);
  while ((live_ + 1) * 2 > capacity) capacity *= 2;
  rebuild_index(capacity);
}

void NameTable::place(uint32_t offset) {
  const size_t mask = slots_.size() - 1;
  size_t i = folded_hash(name_at(offset)) & mask;
  while (slots_[i] != kEmpty && slots_[i] != kGone) i = (i + 1) & mask;
  if (slots_[i] == kEmpty) ++used_slots_;
  slots_[i] = offset + 1;
}

void NameTable::rebuild_index(size_t capacity) {
  slots_.assign(capacity, kEmpty);
  used_slots_ = 0;
  for (uint32_t offset = 0; offset < bytes_.size(); offset += static_cast<uint32_t>(entry_size(offset)))
    if (flags_at(offset) & kLive) place(offset);
}

size_t NameTable::find_slot(std::string_view name) const {
  if (slots_.empty()) return SIZE_MAX;
  const size_t mask = slots_.size() - 1;
  for (size_t i = folded_hash(name) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == kEmpty) return SIZE_MAX;
    if (slot != kGone && name_at(slot - 1) == name) return i;
  }
}

bool NameTable::contains(std::string_view name) const { return find_slot(name) != SIZE_MAX; }

bool NameTable::remove(std::string_view name) {
  const size_t i = find_slot(name);
  if (i == SIZE_MAX) return false;
  const uint32_t offset = slots_[i] - 1;
  slots_[i] = kGone;
  const uint8_t flags = flags_at(offset);
  bytes_[offset + 2] = static_cast<char>(flags & ~kLive);
  --live_;
  if (flags & kRegular) --regular_;
  dead_bytes_ += entry_size(offset);
  return true;
}

bool NameTable::rename(std::string_view from, std::string_view to) {
  const size_t i = find_slot(from);
  if (i == SIZE_MAX) return false;
  const uint32_t offset = slots_[i] - 1;
  if (to.size() != from.size()) {
    const bool regular = flags_at(offset) & kRegular;
    remove(from);
    add(to, regular);
    return true;
  }
  // In place: the bytes change, and the entry's slot moves to the new hash.
  // The old slot stays taken (gone), so the index is rebuilt as for an add
  // when it fills: a lookup needs an empty slot to end.
  slots_[i] = kGone;
  std::memcpy(bytes_.data() + offset + kHead, to.data(), to.size());
  if ((used_slots_ + 1) * 10 > slots_.size() * 7)
    grow_index();
  else
    place(offset);
  return true;
}

bool NameTable::next(Position& at, Position end, Entry* out) const {
  while (at < end) {
    const uint32_t offset = at;
    at += static_cast<Position>(entry_size(offset));
    const uint8_t flags = flags_at(offset);
    if (!(flags & kLive)) continue;
    out->name = name_at(offset);
    out->regular = (flags & kRegular) != 0;
    return true;
  }
  return false;
}

void NameTable::compact() {
  std::vector<char> kept;
  kept.reserve(bytes_.size() - dead_bytes_);
  for (uint32_t offset = 0; offset < bytes_.size(); offset += static_cast<uint32_t>(entry_size(offset)))
    if (flags_at(offset) & kLive)
      kept.insert(kept.end(), bytes_.begin() + offset, bytes_.begin() + offset + entry_size(offset));
  bytes_.swap(kept);
  dead_bytes_ = 0;
  size_t capacity = 64;
  while ((live_ + 1) * 2 > capacity) capacity *= 2;
  rebuild_index(capacity);
}

}  // namespace ombra
