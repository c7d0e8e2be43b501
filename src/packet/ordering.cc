#include "packet/ordering.h"

#include <algorithm>
#include <cstring>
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
  if (int r = compare_key(buffer + p.area, buffer + q.area)) return r;
  if (int r = compare_key_nocase(buffer + p.subject, buffer + q.subject)) return r;
  if (p.date != q.date) return p.date < q.date ? -1 : 1;
  return compare_key(msgid_key(buffer, p), msgid_key(buffer, q));
}

void sort_index(const unsigned char* buffer, MessageIndex& index) {
  if (index.count < 3) return;
  std::sort(index.entries, index.entries + index.count,
            [buffer](const IndexEntry& p, const IndexEntry& q) { return compare_messages(buffer, p, q) < 0; });
}

}  // namespace ombra
