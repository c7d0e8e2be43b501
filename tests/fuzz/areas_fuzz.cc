// The AREAS.BBS loader over arbitrary file contents.
//
// Checked against a reference reading of the file: lines ended by LF, CR LF
// or a CR alone, read in pieces of at most 2047 bytes, the first piece
// discarded, comment pieces skipped, the second space-separated token of a
// piece as the tag, a last token without its line end, tags upper-cased;
// the list holds the hashes of those tags in file order and answers for
// each of them, and more than 10000 tags end the run with 254.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "areas/area_list.h"
#include "fuzz_support.h"
#include "platform/directory.h"
#include "run/run.h"

namespace {

std::string g_dir;

// The tags of the file, each as it is to be hashed.
std::vector<std::string> reference_tags(const std::string& file) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < file.size()) {
    const size_t e = file.find_first_of("\r\n", pos);
    size_t end = std::min(file.size(), pos + 2047);
    size_t next = end;
    if (e != std::string::npos && e < pos + 2047) {
      end = next = e + 1;
      // The LF of a CR LF belongs to the line even where the piece has no room for it.
      if (file[e] == '\r' && e + 1 < file.size() && file[e + 1] == '\n') {
        next = e + 2;
        end = std::min(e + 2, pos + 2047);
      }
    }
    pieces.push_back(file.substr(pos, end - pos));
    pos = next;
  }
  std::vector<std::string> tags;
  for (size_t i = 1; i < pieces.size(); ++i) {
    // The text of a piece ends at its first NUL.
    std::string line = pieces[i].substr(0, pieces[i].find('\0'));
    if (!line.empty() && line[0] == ';') continue;
    std::vector<std::string> tokens;
    size_t p = 0;
    while (tokens.size() < 3) {
      while (p < line.size() && line[p] == ' ') ++p;
      if (p == line.size()) break;
      size_t start = p;
      while (p < line.size() && line[p] != ' ') ++p;
      tokens.push_back(line.substr(start, p - start));
    }
    if (tokens.size() < 2) continue;
    std::string tag = tokens[1];
    if (tokens.size() == 2)
      while (!tag.empty() && (tag.back() == '\r' || tag.back() == '\n')) tag.pop_back();
    if (!tag.empty()) tags.push_back(fuzzkit::ascii_upper_copy(tag));
  }
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzzkit::make_scratch_dir("areas");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const std::string file(reinterpret_cast<const char*>(input), size);
  fuzzkit::write_file(g_dir + "/AREAS.BBS", file);

  ombra::testkit::FakeConsole console;
  ombra::testkit::FakeClock clock;
  clock.now = 1000;
  ombra::testkit::FakeAllocator allocator;
  ombra::Directory dir;
  if (!dir.open(g_dir.c_str())) fuzzkit::fail("cannot open the scratch directory");
  ombra::Run run({console, clock, allocator, dir});
  const ombra::RunStep step = ombra::load_area_list(run);
  const bool loaded = static_cast<bool>(step);

  const std::vector<std::string> tags = reference_tags(file);
  if (tags.size() > ombra::kMaxAreas) {
    FUZZ_CHECK(!loaded);
    FUZZ_CHECK(step.exit_code() == 254);
    FUZZ_CHECK(run.areas.count == ombra::kMaxAreas);
    return 0;
  }
  FUZZ_CHECK(loaded);
  FUZZ_CHECK(run.areas.count == tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    const uint32_t h = fuzzkit::reference_crc(tags[i]);
    FUZZ_CHECK(run.areas.hashes[i] == h);
    FUZZ_CHECK(ombra::area_listed(run.areas, h));
  }
  // A hash that no tag of the file has is not listed.
  std::vector<uint32_t> sorted(run.areas.hashes, run.areas.hashes + run.areas.count);
  std::sort(sorted.begin(), sorted.end());
  uint32_t absent = 0;
  while (std::binary_search(sorted.begin(), sorted.end(), absent)) ++absent;
  FUZZ_CHECK(!ombra::area_listed(run.areas, absent));
  return 0;
}
