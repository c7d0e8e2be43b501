#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ombra {

/// The names of a directory, kept in the order they were listed (names added
/// later come after), found without regard to ASCII letter case. A spool can
/// hold a hundred thousand names: each costs its bytes, three bytes of its
/// own and a slot of four in the index, so the table stays small beside the
/// run's buffers.
class NameTable {
 public:
  /// A place in the listing order; positions stay valid until compact().
  using Position = uint32_t;

  /// A live entry as found at a position.
  struct Entry {
    std::string_view name;  // valid until the table next changes
    bool regular = false;
  };

  void clear();
  /// Adds `name`, which the table must not already hold spelled exactly so.
  void add(std::string_view name, bool regular);
  /// Removes the entry spelled exactly `name`; false when there is none.
  bool remove(std::string_view name);
  /// Gives the entry spelled exactly `from` the name `to`, which the table
  /// must not hold spelled exactly so; a name of the same length keeps its
  /// place in the listing order (a walk past it then sees the new name), any
  /// other goes to the end. False when there is no entry `from`.
  bool rename(std::string_view from, std::string_view to);
  /// Whether an entry is spelled exactly `name`.
  bool contains(std::string_view name) const;

  /// Calls `visit(actual)` for every entry equal to `name` ignoring case.
  template <class Visit>
  void for_each_spelling(std::string_view name, Visit&& visit) const {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    for (size_t i = folded_hash(name) & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == kEmpty) return;
      if (slot == kGone) continue;
      const std::string_view actual = name_at(slot - 1);
      if (folded_equal(actual, name)) visit(actual);
    }
  }

  /// Live entries.
  size_t size() const { return live_; }
  /// Live entries that are regular files.
  size_t regular_count() const { return regular_; }

  /// The end of the listing as it is now: entries added later lie beyond it.
  Position end() const { return static_cast<Position>(bytes_.size()); }
  /// The first live entry at or after `at` and before `end`, moving `at` past
  /// it; false when there is none.
  bool next(Position& at, Position end, Entry* out) const;

  /// Gives back the room of removed entries, keeping the order. Positions
  /// taken before are no longer valid.
  void compact();
  /// Whether removed entries hold enough room for compact() to be worth it.
  bool worth_compacting() const { return dead_bytes_ > 4096 && dead_bytes_ > bytes_.size() / 2; }

  static size_t folded_hash(std::string_view s) noexcept;
  static bool folded_equal(std::string_view a, std::string_view b) noexcept;

 private:
  // Each entry: two bytes of length, one of flags, then the name's bytes.
  static constexpr size_t kHead = 3;
  static constexpr uint8_t kLive = 1, kRegular = 2;
  // Index slots hold an entry's offset + 1.
  static constexpr uint32_t kEmpty = 0, kGone = UINT32_MAX;

  std::string_view name_at(uint32_t offset) const {
    const size_t length = static_cast<uint8_t>(bytes_[offset]) | size_t{static_cast<uint8_t>(bytes_[offset + 1])} << 8;
    return std::string_view(bytes_.data() + offset + kHead, length);
  }
  uint8_t flags_at(uint32_t offset) const { return static_cast<uint8_t>(bytes_[offset + 2]); }
  size_t entry_size(uint32_t offset) const { return kHead + name_at(offset).size(); }
  /// The index slot of the entry spelled exactly `name`, or SIZE_MAX.
  size_t find_slot(std::string_view name) const;
  void place(uint32_t offset);
  void rebuild_index(size_t capacity);
  /// Rebuilds the index with room for the live entries at most half full.
  void grow_index();

  std::vector<char> bytes_;
  std::vector<uint32_t> slots_;  // a power of two in size, or empty
  size_t used_slots_ = 0;        // live and gone
  size_t live_ = 0;
  size_t regular_ = 0;
  size_t dead_bytes_ = 0;
};

}  // namespace ombra
