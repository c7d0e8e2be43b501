#include "dir/walker.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "run/run.h"

namespace ombra {

void walk_directory(Run& run, const char* pattern, WalkVisitor visit, size_t head_size) {
  Directory& dir = run.platform.dir;
  // The listing is taken whole before the first visit, so visitors may
  // rename and delete what they are handed.
  std::vector<DirListing> entries;
  bool listed = dir.list(entries);
  bool any_regular = false;
  for (const auto& e : entries) any_regular = any_regular || e.regular;
  if (!listed || !any_regular) {
    static const char kMessage[] = "Unable to open directory\r\n";
    ssize_t ignored = ::write(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
    return;
  }
  std::string wanted(pattern);
  upper_text(wanted.data());
  auto matches = [&wanted](const DirListing& e, std::string& upper) {
    if (!e.regular) return false;
    upper = e.name;
    upper_text(upper.data());
    return upper.find(wanted) != std::string::npos;
  };
  std::string upper;
  if (head_size > 0) {
    std::vector<std::string> names;
    for (const auto& e : entries)
      if (matches(e, upper)) names.push_back(e.name);
    dir.prefetch(names, head_size);
  }
  char base[256];
  for (const auto& e : entries) {
    if (!matches(e, upper)) continue;
    FileFacts facts;
    if (!dir.facts(e.name, &facts) || facts.size <= 60) continue;
    size_t cut = upper.find('.');
    if (cut == std::string::npos) cut = upper.size();
    if (cut >= sizeof base) cut = sizeof base - 1;
    std::memcpy(base, upper.data(), cut);
    base[cut] = 0;
    visit(run, base, facts.stamp);
  }
  dir.forget_prefetched();
}

}  // namespace ombra
