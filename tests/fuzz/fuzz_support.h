#pragma once
// Pieces shared by the fuzz targets (the platform fakes are the tests' own,
// from fakes.h): a scratch directory on a memory file system, and a
// reference scan of packet data written from the packet layout alone,
// against which the tool's reader is checked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"

namespace fuzzkit {

/// Stops the fuzzer with a readable reason; libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "\nCHECK FAILED: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) ::fuzzkit::fail(#cond " (" __FILE__ ":" FUZZ_LINE ")"); \
  } while (0)
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)
#define FUZZ_LINE FUZZ_STR(__LINE__)

/// A directory for one target's scratch files, on /dev/shm when there is
/// one, so that the syncs of a run cost nothing.
inline std::string make_scratch_dir(const char* target) {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string tmpl = base + "/ombra-fuzz-" + target + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) fail("mkdtemp");
  return buf.data();
}

/// Names of the entries of `dir`, dot entries excepted.
inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

/// Deletes every entry of `dir` (the fuzz targets create no subdirectories).
inline void clear_dir(const std::string& dir) {
  for (const std::string& n : list_dir(dir)) unlink((dir + "/" + n).c_str());
}

inline void write_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create a scratch file");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) fail("cannot write a scratch file");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

inline bool read_file(const std::string& path, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

/// The descriptors the process has open.
inline std::set<int> open_fds() {
  std::set<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != self) fds.insert(fd);
    }
    closedir(d);
  }
  return fds;
}

/// CRC-32, reflected polynomial 0xEDB88320, register from 0xFFFFFFFF, no
/// final inversion; bit by bit, so that it shares nothing with the tool's
/// table.
inline uint32_t reference_crc(const std::string& s) {
  uint32_t reg = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    reg ^= c;
    for (int i = 0; i < 8; ++i) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0u);
  }
  return reg;
}

inline std::string ascii_upper_copy(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

/// What the reader must make of one message it meets.
enum class Fate { kKept, kFiltered, kQuarantined, kTruncated };

struct RefMessage {
  size_t offset = 0;  // of its header in the data
  size_t length = 0;  // header through the text's NUL; for a cut one, to the end of the data
  Fate fate = Fate::kKept;
};

/// The messages of packet data from `start` on, as the packet layout and the
/// reader's rules define them: 34-byte headers found by skipping to the next
/// byte 2, four NUL-terminated strings, echomail of unlisted areas filtered
/// (`listed` holds the hashes of the listed tags; empty means no filter), and
/// messages that break the hard limits of other packet readers quarantined.
inline std::vector<RefMessage> reference_scan(const unsigned char* data, size_t size, size_t start,
                                              const std::set<uint32_t>& listed) {
  std::vector<RefMessage> out;
  size_t pos = start;
  for (;;) {
    if (pos + 34 > size) return out;
    size_t at = pos;
    while (at < size && data[at] != 2) ++at;
    if (at + 34 > size) return out;  // the window never holds a whole header
    RefMessage m;
    m.offset = at;
    size_t ends[4];
    size_t p = at + 34;
    int found = 0;
    while (found < 4) {
      const void* z = p < size ? std::memchr(data + p, 0, size - p) : nullptr;
      if (!z) break;
      p = static_cast<size_t>(static_cast<const unsigned char*>(z) - data) + 1;
      ends[found++] = p;
    }
    if (found < 4) {
      m.length = size - at;
      m.fate = Fate::kTruncated;
      out.push_back(m);
      return out;
    }
    m.length = ends[3] - at;
    const unsigned char* text = data + ends[2];
    const size_t text_len = ends[3] - ends[2] - 1;
    bool echomail = text_len >= 5 && std::memcmp(text, "AREA:", 5) == 0;
    if (echomail && !listed.empty()) {
      std::string tag;
      for (size_t i = 5; i < text_len && tag.size() < 511; ++i) {
        unsigned char c = text[i];
        if (c == '\r' || c == '\n' || c == 1) break;
        tag.push_back(static_cast<char>(c));
      }
      if (!listed.count(reference_crc(ascii_upper_copy(tag)))) m.fate = Fate::kFiltered;
    }
    if (m.fate == Fate::kKept) {
      const unsigned char* h = data + at;
      bool date_ok = std::memchr(h + 14, 0, 20) != nullptr;
      size_t to = ends[0] - (at + 34) - 1, from = ends[1] - ends[0] - 1, subject = ends[2] - ends[1] - 1;
      if (h[1] != 0 || !date_ok || to > 35 || from > 35 || subject > 71) m.fate = Fate::kQuarantined;
    }
    out.push_back(m);
    pos = ends[3];
  }
}

}  // namespace fuzzkit
