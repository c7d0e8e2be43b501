/*
 * Finds, makes and opens the directories that hold the run's records for one inbound. use_inbound
 * or use_named comes first, since it sets the parent descriptor and the base name from which the
 * candidate names are built. open_existing walks those candidates for recovery, and ready_unsynced
 * walks them again to settle on one for new records; both leave it to open_usable to accept or
 * refuse a name. The parent's entry for a new directory is synced apart from its making, through
 * state shared under entry_mutex_.
 */
#include "platform/state_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/file_ops.h"

namespace ombra {
namespace {

// Longer keys are hashed: a name may have 255 bytes, and a suffix follows.
constexpr size_t kMaxKey = 200;
// Names tried before the run gives up finding a usable state directory.
constexpr unsigned kMaxCandidates = 1000;
// Recovery looks past this many missing names in a row before it stops.
constexpr unsigned kMissingInARow = 8;
// Each byte is mixed in before the multiplication, which wraps modulo 2^64. Reading the bytes as
// unsigned char keeps those above 127 from being sign-extended, so the hash does not depend on the
// platform's char. Two paths can still collide, which is why open_usable compares the stored path
// as well.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

}  // namespace

std::string inbound_key(const std::string& inbound_path) {
  std::string key;
  for (char c : inbound_path) {
    if (c == '%')
      key += "%25";
    else if (c == '/')
      key += "%2F";
    else
      key += c;
  }
  // The limit applies to the escaped form: 100 slashes alone become 300 bytes and are hashed. The
  // hash is taken of the unescaped path and gives 17 characters, `#` and 16 hex digits.
  if (key.size() <= kMaxKey) return key;
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "#%016llX", static_cast<unsigned long long>(fnv1a(inbound_path)));
  return hashed;
}

StateDirectory::~StateDirectory() {
  close_all();
  // A descriptor passed to use_inbound stays the caller's to close; only one opened by use_named
  // is closed here.
  if (own_parent_) close_file(fs_, parent_fd_);
}

void StateDirectory::close_all() {
  for (Open& o : existing_) close_file(fs_, o.fd);
  existing_.clear();
  close_file(fs_, ready_fd_);
  ready_fd_ = -1;
}

void StateDirectory::use_inbound(int inbound_fd) {
  close_all();
  parent_fd_ = inbound_fd;
  base_ = kStateDirectoryName;
  inbound_path_.clear();
}

bool StateDirectory::use_named(int start_fd, const char* path, const std::string& inbound_path) {
  close_all();
  int fd = fs_.open_at(start_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means another process made the directory in between, so the second open may still
    // succeed.
    if (fs_.mkdir_at(start_fd, path, 0700) != 0 && errno != EEXIST) return false;
    fd = fs_.open_at(start_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  parent_fd_ = fd;
  own_parent_ = true;
  base_ = inbound_key(inbound_path);
  // An escaped absolute path begins with `%`, so a leading `#` can only come from the hash. A
  // non-empty inbound_path_ is what makes the later steps write and check the stored path.
  inbound_path_ = base_[0] == '#' ? inbound_path : std::string();
  return true;
}

// Any failure but ENOENT counts as existing, so a name that cannot be examined is passed over
// rather than taken for free.
bool StateDirectory::exists_at(int dir_fd, const std::string& name) const {
  struct stat st {};
  return fs_.stat_at(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::string StateDirectory::candidate(unsigned n) const { return state_directory_candidate(base_, n); }

int StateDirectory::open_usable(const std::string& name) const {
  const int fd = fs_.open_at(parent_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // The checks use the opened descriptor, so swapping the name afterwards cannot change what was
  // checked. Mode 0755 leaves 055 under the mask and is refused; 0700 leaves 0.
  bool usable = fs_.stat_fd(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  if (usable && !inbound_path_.empty()) {
    std::string said;
    usable = read_file(fd, kInboundFileName, &said, 1 << 16) && said == inbound_path_;
  }
  if (!usable) {
    close_file(fs_, fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

size_t StateDirectory::open_existing() {
  for (Open& o : existing_) close_file(fs_, o.fd);
  existing_.clear();
  // Gaps arise when earlier directories were removed. With candidates 0 and 3 present, the count
  // restarts at 3 and the walk ends after 4 to 11 are found missing.
  for (unsigned n = 0, missing = 0; n < kMaxCandidates && missing < kMissingInARow; ++n) {
    const std::string name = candidate(n);
    if (!exists_at(parent_fd_, name)) {
      ++missing;
      continue;
    }
    missing = 0;
    const int fd = open_usable(name);
    if (fd >= 0) existing_.push_back({name, fd});
  }
  return existing_.size();
}

std::vector<std::string> StateDirectory::files(size_t i) const {
  std::vector<std::string> names;
  const int dir_fd = existing_[i].fd;
  fs_.list(dir_fd, [&](const char* name, unsigned char) {
    struct stat st {};
    if (fs_.stat_at(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.emplace_back(name);
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

int StateDirectory::ready() {
  const int fd = ready_unsynced();
  return fd >= 0 && sync_entry() ? fd : -1;
}

int StateDirectory::ready_unsynced() {
  if (ready_fd_ >= 0) return ready_fd_;
  for (unsigned n = 0; n < kMaxCandidates; ++n) {
    const std::string name = candidate(n);
    int fd = open_usable(name);
    bool made = false;
    // A name that exists but was refused falls through to the next candidate.
    if (fd < 0 && !exists_at(parent_fd_, name)) {
      if (fs_.mkdir_at(parent_fd_, name.c_str(), 0700) != 0) {
        // Someone else took the name since the check, so the next one is tried.
        if (errno == EEXIST) continue;
        return -1;
      }
      made = true;
      if (!inbound_path_.empty()) {
        // The file that makes the directory this inbound's is on the disk
        // before anything relies on the directory.
        const int file_fd = fs_.open_at(parent_fd_, (name + "/" + kInboundFileName).c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool ok = file_fd >= 0 && write_all(fs_, file_fd, inbound_path_.data(), inbound_path_.size()) &&
                        sync_file(fs_, file_fd);
        close_file(fs_, file_fd);
        if (!ok) return -1;
      }
      fd = open_usable(name);
    }
    if (fd >= 0) {
      // The new directory's own entries reach the disk with the first sync
      // of a file in it; its entry in the parent with sync_entry.
      if (made) {
        std::lock_guard<std::mutex> lock(entry_mutex_);
        entry_unsynced_ = true;
      }
      ready_name_ = name;
      return ready_fd_ = fd;
    }
  }
  errno = EEXIST;
  return -1;
}

bool StateDirectory::sync_entry() {
  std::lock_guard<std::mutex> lock(entry_mutex_);
  if (entry_unsynced_ && entry_error_ == 0) {
    if (sync(parent_fd_))
      entry_unsynced_ = false;
    else
      entry_error_ = errno ? errno : EIO;
  }
  // Sets errno to 0 on success, and to the remembered error on every call after a failure.
  errno = entry_error_;
  return entry_error_ == 0;
}

void StateDirectory::remove_empty() {
  if (parent_fd_ < 0) return;
  std::vector<std::string> names;
  for (const Open& o : existing_) names.push_back(o.name);
  if (ready_fd_ >= 0) names.push_back(ready_name_);
  // The names were copied first because this clears existing_. A directory both found and made
  // ready is listed twice; its second removal fails without effect, as results are ignored.
  close_all();
  // A directory that still holds a record (or anything else) stays.
  for (const std::string& name : names) fs_.unlink_at(parent_fd_, name.c_str(), AT_REMOVEDIR);
}

int StateDirectory::create_file(int dir_fd, const std::string& name) {
  return fs_.open_at(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int StateDirectory::open_file(int dir_fd, const std::string& name) {
  const int fd = fs_.open_at(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fs_.stat_fd(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_file(fs_, fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool StateDirectory::read_file(int dir_fd, const std::string& name, std::string* out, uint64_t max_size) const {
  // O_NONBLOCK keeps the open from hanging on a FIFO bearing this name, which the regular-file
  // check then refuses.
  const int fd = fs_.open_at(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fs_.stat_fd(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_size;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    const long got = read_at(fs_, fd, 0, out->data(), out->size());
    ok = got >= 0;
    // Fewer bytes than the size reported may arrive, for instance if the file shrank, so the
    // string is cut to what was read.
    if (ok) out->resize(static_cast<size_t>(got));
  }
  close_file(fs_, fd);
  return ok;
}

bool StateDirectory::remove_file(int dir_fd, const std::string& name) {
  // A name with a slash is refused, so nothing below or outside dir_fd's own entries is removed.
  return name.find('/') == std::string::npos && fs_.unlink_at(dir_fd, name.c_str(), 0) == 0;
}

bool StateDirectory::sync(int dir_fd) { return fs_.fsync(dir_fd) == 0; }

}  // namespace ombra
