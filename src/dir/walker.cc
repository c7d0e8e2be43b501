#include "dir/walker.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/line_printer.h"
#include "platform/directory.h"

namespace ombra {
namespace {

constexpr size_t kBaseSize = 256;
// Heads read ahead at a time: enough to keep the threads busy, few enough
// that a directory of tens of thousands of files costs no more memory.
constexpr size_t kReadAheadBatch = 512;

// Whether `name` holds `wanted` (upper case) ignoring ASCII case.
bool holds_ignoring_case(std::string_view name, const std::string& wanted) {
  if (wanted.empty()) return true;
  if (name.size() < wanted.size()) return false;
  const unsigned char first = static_cast<unsigned char>(wanted[0]);
  for (size_t i = 0; i + wanted.size() <= name.size(); ++i) {
    if (ascii_upper(static_cast<unsigned char>(name[i])) != first) continue;
    size_t k = 1;
    while (k < wanted.size() &&
           ascii_upper(static_cast<unsigned char>(name[i + k])) == static_cast<unsigned char>(wanted[k]))
      ++k;
    if (k == wanted.size()) return true;
  }
  return false;
}

// True when the entry is a regular file whose upper-cased name holds
// `wanted`; `base` then gets that name cut at its first full stop,
// upper-cased.
bool candidate(const NameTable::Entry& e, const std::string& wanted, char (&base)[kBaseSize]) {
  if (!e.regular || !holds_ignoring_case(e.name, wanted)) return false;
  size_t cut = e.name.find('.');
  if (cut == std::string_view::npos) cut = e.name.size();
  if (cut >= kBaseSize) cut = kBaseSize - 1;
  for (size_t i = 0; i < cut; ++i) base[i] = static_cast<char>(ascii_upper(static_cast<unsigned char>(e.name[i])));
  base[cut] = 0;
  return true;
}

}  // namespace

bool walk_directory(Directory& dir, const char* pattern, LinePrinter& out, const WalkVisitor& visit, size_t head_size,
                    const WalkBound* bound) {
  // The walk covers the entries known when it starts (the directory is
  // listed once a run, and the run's own changes are kept in its table), so
  // visitors may rename and delete what they are handed.
  const bool listed = dir.ensure_listed();
  const int error = errno;
  if (!listed) {
    errno = error;
    return false;  // the caller ends the run, saying so
  }
  if (!dir.any_regular()) {
    out.print_standard_output("Unable to open directory\r\n");
    return true;
  }
  dir.compact_listing();
  std::string wanted(pattern);
  upper_text(wanted.data());
  auto visited = [&](const NameTable::Entry& e, char(&base)[kBaseSize]) {
    return candidate(e, wanted, base) && !(bound && bound->passed_over(base));
  };
  const NameTable::Position end = dir.listing_end();
  NameTable::Position at = 0;
  NameTable::Position read_ahead_to = 0;  // entries before it were offered to the read-ahead
  NameTable::Entry e;
  std::string name;
  char base[kBaseSize];
  for (NameTable::Position here = at; (here = at, dir.next_listed(at, end, &e));) {
    if (bound && bound->room() == 0) break;
    if (!visited(e, base)) continue;
    name.assign(e.name);
    if (head_size > 0 && here >= read_ahead_to) {
      // The heads of the next files to visit, no more than the visitor can take.
      const size_t want = std::min(bound ? bound->room() : SIZE_MAX, kReadAheadBatch);
      std::vector<std::string> names;
      char ahead_base[kBaseSize];
      NameTable::Position ahead = here;
      NameTable::Entry a;
      while (names.size() < want && dir.next_listed(ahead, end, &a))
        if (visited(a, ahead_base)) names.emplace_back(a.name);
      read_ahead_to = ahead;
      dir.prefetch(names, head_size);
    }
    FileFacts facts;
    if (!dir.facts(name, &facts) || facts.size <= 60) continue;
    visit(base, facts);
  }
  dir.forget_prefetched();
  return true;
}

}  // namespace ombra
