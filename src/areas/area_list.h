#pragma once
#include <cstdint>
#include <vector>

namespace ombra {

class Allocator;
class Directory;
class LinePrinter;

inline constexpr uint32_t kMaxAreas = 10000;

/// Area tags whose echomail passes; empty means the filter is off.
struct AreaList {
  uint32_t* hashes = nullptr;  // in the order of AREAS.BBS
  uint32_t count = 0;
  std::vector<uint32_t> sorted;  // the same hashes, sorted for lookup
};

/// Where the area list is read from, and what reading it takes.
struct AreaListSource {
  Directory& dir;        // the working directory, whose AREAS.BBS is read unless a list is named
  const char* named;     // the list the sysop named; null: none
  int start_dir_fd;      // where the named list's relative path is taken from
  Allocator& allocator;  // storage for the table of hashes
  LinePrinter& out;      // the list's console lines
};

/// How reading the area list ended.
enum class AreaListLoad {
  kLoaded,        // read, or absent from the directory: the filter is off
  kFailed,        // the named list unreadable, or no storage for it: the run ends
  kTooManyAreas,  // more than kMaxAreas areas: the run ends
};

/// Reads the area list (AREAS.BBS of the working directory unless one is
/// named) into `areas`.
AreaListLoad load_area_list(const AreaListSource& source, AreaList& areas);

/// True when the list holds the tag hash; false for an empty list.
bool area_listed(const AreaList& areas, uint32_t hash);

}  // namespace ombra
