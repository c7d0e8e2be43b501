#include "dir/walker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "platform/directory.h"

namespace ombra {
namespace {

constexpr size_t kBaseSize = 256;
// Heads read ahead at a time: enough to keep the threads busy, few enough
// that a directory of tens of thousands of files costs no more memory.
constexpr size_t kReadAheadBatch = 512;

// True when the listed entry is a regular file whose upper-cased name holds
// `wanted`; `base` then gets that name cut at its first full stop.
bool candidate(const DirListing& e, const std::string& wanted, std::string& upper, char (&base)[kBaseSize]) {
  if (!e.regular) return false;
  upper = e.name;
  upper_text(upper.data());
  if (upper.find(wanted) == std::string::npos) return false;
  size_t cut = upper.find('.');
  if (cut == std::string::npos) cut = upper.size();
  if (cut >= kBaseSize) cut = kBaseSize - 1;
  std::memcpy(base, upper.data(), cut);
  base[cut] = 0;
  return true;
}

}  // namespace

bool walk_directory(Directory& dir, const char* pattern, const WalkVisitor& visit, size_t head_size,
                    const WalkBound* bound, bool quiet) {
  // The listing is taken whole before the first visit, so visitors may
  // rename and delete what they are handed.
  std::vector<DirListing> entries;
  const bool listed = dir.list(entries);
  const int error = errno;
  bool any_regular = false;
  for (const auto& e : entries) any_regular = any_regular || e.regular;
  if (!listed || !any_regular) {
    static const char kMessage[] = "Unable to open directory\r\n";
    if (!quiet) {
      ssize_t ignored = ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
      (void)ignored;
    }
    errno = error;
    return listed;
  }
  std::string wanted(pattern);
  upper_text(wanted.data());
  auto visited = [&](const DirListing& e, std::string& upper, char (&base)[kBaseSize]) {
    return candidate(e, wanted, upper, base) && !(bound && bound->passed_over(base));
  };
  std::string upper;
  char base[kBaseSize];
  size_t read_ahead_to = 0;  // entries before it were offered to the read-ahead
  for (size_t i = 0; i < entries.size(); ++i) {
    if (bound && bound->room() == 0) break;
    if (!visited(entries[i], upper, base)) continue;
    if (head_size > 0 && i >= read_ahead_to) {
      // The heads of the next files to visit, no more than the visitor can take.
      const size_t want = std::min(bound ? bound->room() : SIZE_MAX, kReadAheadBatch);
      std::vector<std::string> names;
      std::string ahead_upper;
      char ahead_base[kBaseSize];
      size_t j = i;
      for (; j < entries.size() && names.size() < want; ++j)
        if (visited(entries[j], ahead_upper, ahead_base)) names.push_back(entries[j].name);
      read_ahead_to = j;
      dir.prefetch(names, head_size);
    }
    FileFacts facts;
    if (!dir.facts(entries[i].name, &facts) || facts.size <= 60) continue;
    visit(base, facts.stamp);
  }
  dir.forget_prefetched();
  return true;
}

}  // namespace ombra
