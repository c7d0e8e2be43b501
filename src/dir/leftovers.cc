#include "dir/leftovers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/file_roles.h"
#include "common/line_printer.h"
#include "dir/progress_recovery.h"
#include "packet/packet_format.h"
#include "platform/directory.h"

namespace ombra {
namespace {

// The regular files of a listing that an interrupted run left (consumed
// sources and merged packets), in byte order of their names. Only those are
// kept: a spool can hold tens of thousands of other names.
std::vector<std::string> leftover_files(std::vector<DirListing>& entries) {
  std::vector<std::string> names;
  for (auto& e : entries)
    if (e.regular && is_leftover_name(e.name)) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

// A packet of more than 60 bytes: a merged packet or a consumed source.
bool is_packet(Directory& dir, const std::string& name) {
  FileFacts facts;
  unsigned char head[kPacketHeaderSize];
  return dir.facts(name, &facts) && facts.size > kEmptyPacketSize &&
         dir.read_head(name, head, sizeof head) == static_cast<long>(sizeof head) && is_type2_packet(head);
}

}  // namespace

std::string free_packet_name(const PacketFiles& files, uint32_t& next) {
  for (;; ++next) {
    const std::string name = fresh_name(next, files.packet_ext);
    if (!files.dir.exists(name)) {
      ++next;
      return name;
    }
  }
}

std::string give_back(const PacketFiles& files, const std::string& from, const std::string& base) {
  Directory& dir = files.dir;
  std::string target = packet_name(base, files.packet_ext);
  uint32_t next = 0;
  for (int tries = 0; tries < 16; ++tries) {
    if (tries > 0 || dir.exists(target)) target = free_packet_name(files, next);
    if (dir.rename(from, target)) return target;
    if (errno != EEXIST) break;
  }
  return "";
}

void recover_leftovers(const PacketFiles& files, StateDirectory& state, LinePrinter& out,
                       std::vector<std::string>& recovered) {
  Directory& dir = files.dir;
  // What recovery looks at: consumed sources and merged packets.
  auto recovery_names = [](std::string_view name) { return is_leftover_name(name); };
  std::vector<DirListing> entries = dir.listed_where(recovery_names);
  ErrorWatch watch(out);
  if (recover_progress(files, state, watch, entries)) {
    dir.list(entries);
    std::erase_if(entries, [&](const DirListing& e) { return !recovery_names(e.name); });
  }
  // Where recovery could not write, the leftovers keep their names: the
  // next run brings them back and merges them whatever state they are in.
  if (watch.error_printed()) return;
  uint32_t next = 0;
  for (const std::string& name : leftover_files(entries)) {
    if (!is_packet(dir, name)) continue;
    const std::string stem = upper_copy(leftover_stem(name));
    std::string target = packet_name(stem, files.packet_ext);
    bool usable = !stem.empty() && stem.size() <= 8 && stem.find('.') == std::string::npos && !dir.exists(target);
    if (!usable) target = free_packet_name(files, next);
    if (dir.rename(name, target)) {
      console_print(out, LineKind::kWarning, "Recovered %s as %s\r\n", name.c_str(), target.c_str());
      recovered.push_back(target);
    } else {
      // It keeps its name and its messages for the next run, which tries again.
      const int error = errno ? errno : EIO;
      console_print(out, LineKind::kError, "Cannot rename %s to %s: %s\r\n", name.c_str(), target.c_str(),
                    std::strerror(error));
    }
  }
}

void resolve_name_clashes(const PacketFiles& files, LinePrinter& out) {
  Directory& dir = files.dir;
  const std::string tail = std::string(".") + files.packet_ext;
  // Each set is found from the name table at its first name in byte order;
  // no list of every name is kept besides the listing.
  std::vector<DirListing> entries = dir.listed_where([&dir, &tail](std::string_view name) {
    return ends_with_ignoring_case(name, tail) && dir.spelling_count(name) > 1;
  });
  std::vector<std::vector<std::string>> clashes;
  for (const DirListing& e : entries) {
    if (!e.regular || dir.spelling_count(e.name) < 2 || !upper_copy(e.name).ends_with(tail)) continue;
    std::vector<std::string> set;
    for (std::string& name : dir.spellings(e.name)) {
      FileFacts facts;
      if (dir.facts(name, &facts)) set.push_back(std::move(name));  // regular files only
    }
    if (set.size() > 1 && set.front() == e.name) clashes.push_back(std::move(set));
  }
  std::sort(clashes.begin(), clashes.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  uint32_t next = 0;
  for (const auto& names : clashes) {
    for (size_t i = 1; i < names.size(); ++i) {
      std::string target = free_packet_name(files, next);
      if (dir.rename(names[i], target))
        console_print(out, LineKind::kWarning, "Renamed %s to %s (name clash)\r\n", names[i].c_str(), target.c_str());
    }
  }
}

}  // namespace ombra
