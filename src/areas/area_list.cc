#include "areas/area_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ascii.h"
#include "common/crc32.h"
#include "common/line_printer.h"
#include "platform/allocator.h"
#include "platform/directory.h"
#include "platform/input_file.h"
#include "platform/working_directory.h"

namespace ombra {
namespace {

constexpr size_t kLineBuffer = 2048;

// Reads the next line with its line end: up to LF, CR LF or a CR alone, at
// most kLineBuffer - 1 bytes. Returns false when no byte was left.
bool read_line(InputFile& in, char* line) {
  size_t n = 0;
  bool cr = false;  // the line ended in CR: an LF right after it belongs to it
  while (n < kLineBuffer - 1) {
    if (!in.fill()) break;
    const unsigned char* d = in.data();
    size_t take = std::min(in.available(), kLineBuffer - 1 - n);
    size_t end = 0;
    while (end < take && d[end] != '\n' && d[end] != '\r') ++end;
    const bool line_end = end < take;
    if (line_end) {
      take = end + 1;
      cr = d[end] == '\r';
    }
    std::memcpy(line + n, d, take);
    in.consume(take);
    n += take;
    if (line_end) break;
  }
  if (cr && in.fill() && in.data()[0] == '\n') {
    if (n < kLineBuffer - 1) line[n++] = '\n';
    in.consume(1);
  }
  line[n] = 0;
  return n > 0;
}

// The second space-separated token of a line, with the line end of a last
// token cut off; nullptr when there is none.
char* area_tag_of(char* line) {
  char* p = line;
  for (int token = 0;; ++token) {
    while (*p == ' ') ++p;
    if (*p == 0) return nullptr;
    char* start = p;
    while (*p && *p != ' ') ++p;
    if (token == 1) {
      char* end = p;
      while (*p == ' ') ++p;
      const bool last = *p == 0;
      *end = 0;
      size_t len = static_cast<size_t>(end - start);
      if (last)
        while (len > 0 && (start[len - 1] == '\n' || start[len - 1] == '\r')) start[--len] = 0;
      return len > 0 ? start : nullptr;
    }
  }
}

}  // namespace

AreaListLoad load_area_list(const AreaListSource& source, AreaList& areas) {
  LinePrinter& out = source.out;
  areas.count = 0;
  const char* named = source.named;
  int fd = named ? open_named_file(source.start_dir_fd, named) : source.dir.open_read("AREAS.BBS");
  if (fd < 0 && named) {
    // A list the sysop named never silently turns the filter off.
    console_print(out, LineKind::kError, "Cannot open area list %s: %s\r\n", named, std::strerror(errno));
    return AreaListLoad::kFailed;
  }
  if (fd < 0) {
    console_print(out, "\xFE No AREAS.BBS found, message filter OFF\r\n");
    return AreaListLoad::kLoaded;
  }
  InputFile in;
  in.attach(source.dir.fs(), fd, nullptr);
  areas.hashes = static_cast<uint32_t*>(source.allocator.allocate_zeroed(kMaxAreas * sizeof(uint32_t)));
  if (!areas.hashes) {
    console_print(out, LineKind::kError, "* Could not allocate buffer for AREAS.BBS\r\n");
    return AreaListLoad::kFailed;
  }
  console_print(out, "\xFE Reading AREAS.BBS to pre-filter packets.\r\n");
  char line[kLineBuffer];
  read_line(in, line);  // the first line is never an area
  while (read_line(in, line)) {
    if (line[0] == ';') continue;
    char* tag = area_tag_of(line);
    if (!tag) continue;
    if (areas.count == kMaxAreas) {
      console_print(out, LineKind::kError, "Maximum AREAS.BBS limit is 10000 areas.  Aborting.\r\n");
      return AreaListLoad::kTooManyAreas;
    }
    upper_text(tag);  // as the message's tag is
    areas.hashes[areas.count++] = tag_hash(tag);
  }
  if (named && in.error()) {
    console_print(out, LineKind::kError, "Cannot open area list %s: %s\r\n", named, std::strerror(in.error()));
    return AreaListLoad::kFailed;
  }
  in.close();
  console_print(out, "\xFA Total fidonet areas: %lu\r\n", static_cast<unsigned long>(areas.count));
  if (void* shrunk = source.allocator.shrink(areas.hashes, areas.count * sizeof(uint32_t)))
    areas.hashes = static_cast<uint32_t*>(shrunk);
  areas.sorted.assign(areas.hashes, areas.hashes + areas.count);
  std::sort(areas.sorted.begin(), areas.sorted.end());
  return AreaListLoad::kLoaded;
}

bool area_listed(const AreaList& areas, uint32_t hash) {
  return std::binary_search(areas.sorted.begin(), areas.sorted.end(), hash);
}

}  // namespace ombra
