#include "dir/walker.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"

namespace ombra {

void walk_directory(Run& run, const char* pattern, WalkVisitor visit) {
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
  char base[256];
  for (const auto& e : entries) {
    if (!e.regular) continue;
    std::string upper(e.name);
    upper_text(upper.data());
    if (upper.find(wanted) == std::string::npos) continue;
    FileFacts facts;
    if (!dir.facts(e.name, &facts) || facts.size <= 60) continue;
    size_t cut = upper.find('.');
    if (cut == std::string::npos) cut = upper.size();
    if (cut >= sizeof base) cut = sizeof base - 1;
    std::memcpy(base, upper.data(), cut);
    base[cut] = 0;
    visit(run, base, facts.stamp);
  }
}

}  // namespace ombra
