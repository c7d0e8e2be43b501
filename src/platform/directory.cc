#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "common/ascii.h"
#include "platform/file_identity.h"
#include "platform/thread_start.h"

namespace ombra {
namespace {

std::string upper_copy(const std::string& s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return u;
}

// What file systems that do not offer an operation at all answer for it
// (FUSE and SMB mounts among them).
bool refused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM; }

bool same_file(const struct stat& st, const FileIdentity& id) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == id.device &&
         static_cast<uint64_t>(st.st_ino) == id.inode && static_cast<uint64_t>(st.st_size) == id.size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) == id.modified_seconds &&
         static_cast<int64_t>(st.st_mtim.tv_nsec) == id.modified_nanoseconds;
}

// Whether `name` still denotes the file `id` at the size read.
bool still_the_file(int dirfd, const std::string& name, const FileIdentity& id) {
  struct stat st {};
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, id);
}

// Copies the regular file `in` into a file created exclusively as `to`,
// with its last-write time, and brings the copy and its entry to the disk.
// On failure nothing is left under `to`.
bool copy_into_new(int dirfd, int in, const char* to) {
  struct stat st {};
  if (fstat(in, &st) != 0) return false;
  int out = ::openat(dirfd, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return false;
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (off_t at = 0; ok;) {
    ssize_t n = ::pread(in, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    at += n;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && futimens(out, times) == 0 && ::fsync(out) == 0;
  int saved = errno;
  ok = ::close(out) == 0 && ok;
  if (ok) ok = ::fsync(dirfd) == 0;
  if (!ok) {
    saved = errno ? errno : saved;
    unlinkat(dirfd, to, 0);
    errno = saved ? saved : EIO;
  }
  return ok;
}

// Moves `from` to `to` by a copy and the deletion of the old name.
bool copy_then_unlink(int dirfd, const char* from, const char* to) {
  int in = ::openat(dirfd, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    errno = EISDIR;
    return false;
  }
  bool ok = copy_into_new(dirfd, in, to);
  ::close(in);
  if (!ok) return false;
  if (unlinkat(dirfd, from, 0) != 0 && errno != ENOENT) {
    // Both names would hold the messages: the copy goes again.
    int saved = errno;
    unlinkat(dirfd, to, 0);
    errno = saved;
    return false;
  }
  return true;
}

// renameat2 with RENAME_NOREPLACE; falls back to link + unlink where the file
// system does not know the flag, and where it refuses links too, to what
// `fallback` says. No form ever replaces a file.
bool rename_noreplace(int dirfd, const char* from, const char* to, RenameFallback fallback) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, dirfd, from, dirfd, to, 1u /* RENAME_NOREPLACE */) == 0) return true;
  if (!refused(errno)) return false;
#endif
  if (linkat(dirfd, from, dirfd, to, 0) == 0) {
    if (unlinkat(dirfd, from, 0) != 0 && errno != ENOENT) {
      int saved = errno;
      unlinkat(dirfd, to, 0);
      errno = saved;
      return false;
    }
    return true;
  }
  if (!refused(errno)) return false;
  if (fallback == RenameFallback::kCopy) return copy_then_unlink(dirfd, from, to);
  struct stat st {};
  if (fstatat(dirfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::renameat(dirfd, from, dirfd, to) == 0;
}

// Opens the regular file `actual` of directory `dirfd` for reading; `st`,
// when given, gets its status.
int open_regular(int dirfd, const std::string& actual, struct stat* status = nullptr) {
  // O_NONBLOCK keeps a FIFO from stalling the open; it changes nothing for
  // the regular files that pass the check below.
  int fd = ::openat(dirfd, actual.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  if (status) *status = st;
  return fd;
}

// Up to `size` bytes from the start of the open file `fd`.
long read_fd_head(int fd, void* dst, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, static_cast<char*>(dst) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

// Up to `size` bytes from the start of the regular file `actual`; -1 when it
// cannot be opened.
long read_file_head(int dirfd, const std::string& actual, void* dst, size_t size) {
  int fd = open_regular(dirfd, actual);
  if (fd < 0) return -1;
  long got = read_fd_head(fd, dst, size);
  ::close(fd);
  return got;
}

// The owner of a lease hears of another process's open by a signal whose
// default would end the process; the lease is released at once anyway.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGIO, SIG_IGN);
  });
}

// Deletes `name` when it is still the file `id` at the size read, checked
// right before, and no other process holds it open for writing (where the
// system can tell: a read lease, held over the deletion, cannot be had
// then). False when the file is kept.
bool unlink_if_unchanged(int dirfd, const std::string& name, const FileIdentity& id) {
  struct stat st {};
  int fd = open_regular(dirfd, name, &st);
  if (fd < 0) {
    // Gone already, or not to be opened: the name alone is checked.
    if (errno == ENOENT || !still_the_file(dirfd, name, id)) return errno == ENOENT;
    unlinkat(dirfd, name.c_str(), 0);
    return true;
  }
  if (!same_file(st, id)) {
    ::close(fd);
    return false;
  }
  ignore_lease_breaks();
  const bool leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  const bool written = !leased && errno == EAGAIN;
  if (!written) unlinkat(dirfd, name.c_str(), 0);
  if (leased) fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return !written;
}

// What the open file `fd` tells of a writer still at work on it.
bool probe_fd(int fd, WriteProbe* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  out->modified = static_cast<int64_t>(st.st_mtime);
  unsigned char tail[2] = {1, 1};
  out->terminated = st.st_size >= 2 && ::pread(fd, tail, 2, st.st_size - 2) == 2 && tail[0] == 0 && tail[1] == 0;
  // A read lease cannot be had while any process has the file open for
  // writing. Where leases are not offered (or not to us), nothing is known.
  ignore_lease_breaks();
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    out->held_for_writing = false;
  } else {
    out->held_for_writing = errno == EAGAIN;
  }
  return true;
}

}  // namespace

Directory::~Directory() {
  settle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  sync_ready_.notify_all();
  rename_ready_.notify_all();
  for (auto& t : workers_) t.join();
  if (syncer_.joinable()) syncer_.join();
  completion_ready_.notify_all();
  if (completer_.joinable()) completer_.join();
  if (renamer_.joinable()) renamer_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool Directory::open(const char* path) {
  fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return false;
  std::vector<DirListing> ignored;
  list(ignored);  // fills the name table before the first lookup
  return true;
}

bool Directory::list(std::vector<DirListing>& out) {
  settle();  // a listing must not show what is being deleted
  out.clear();
  int dup_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    ::close(dup_fd);
    return false;
  }
  // Room for as many entries as the last listing had, so that the list of a
  // large directory is not copied as it grows.
  out.reserve(names_.size() + 64);
  names_.clear();
  prefetched_.clear();  // what was read ahead before a listing is stale
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    DirListing entry;
    entry.name = n;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.regular = fstatat(fd_, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    } else {
      entry.regular = e->d_type == DT_REG;
    }
    names_.insert(entry.name);  // a listing names each entry once
    out.push_back(std::move(entry));
  }
  bool ok = errno == 0;
  ::closedir(dir);
  return ok;
}

bool Directory::facts(const std::string& name, FileFacts* out) {
  settle_renames();  // the name itself is looked up, exactly as spelled
  if (auto it = prefetched_.find(name); it != prefetched_.end() && it->second.facts_ready) {
    it->second.facts_ready = false;
    if (it->second.facts_ok) *out = it->second.facts;
    return it->second.facts_ok;
  }
  struct stat st {};
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  out->size = static_cast<uint64_t>(st.st_size);
  out->stamp = pack_stamp(static_cast<int64_t>(st.st_mtime));
  return true;
}

size_t Directory::FoldedHash::operator()(const std::string& s) const noexcept {
  // Eight bytes at a time with bit 0x20 of each cleared: names equal but
  // for ASCII case hash alike (a few other bytes pair up too, which only the
  // equality test then tells apart).
  constexpr uint64_t kFold = 0xDFDFDFDFDFDFDFDFull;
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ (w & kFold)) * 0xFF51AFD7ED558CCDull;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ (w & kFold)) * 0xFF51AFD7ED558CCDull;
  }
  return static_cast<size_t>(h ^ (h >> 29));
}

bool Directory::FoldedEqual::operator()(const std::string& a, const std::string& b) const noexcept {
  if (a.size() != b.size()) return false;
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;  // the usual case: spelled alike
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(static_cast<unsigned char>(a[i])) != ascii_upper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<std::string> Directory::resolve(const std::string& name) const {
  auto [it, end] = names_.equal_range(name);
  if (it == end) return std::nullopt;
  const std::string* lowest = &*it;
  for (; it != end; ++it) {
    if (*it == name) return name;
    if (*it < *lowest) lowest = &*it;
  }
  return *lowest;
}

std::vector<std::string> Directory::spellings(const std::string& name) const {
  auto [it, end] = names_.equal_range(name);
  std::vector<std::string> all(it, end);
  std::sort(all.begin(), all.end());
  return all;
}

int Directory::open_read(const std::string& name, FileIdentity* identity) {
  struct stat st {};
  int fd = open_regular(fd_, settled_name(name), &st);
  if (fd >= 0 && identity) fill_identity(st, identity);
  return fd;
}

int Directory::open_write(const std::string& name) {
  int fd = ::openat(fd_, settled_name(name).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

bool Directory::identity(const std::string& name, FileIdentity* out) {
  return identify_entry(fd_, settled_name(name).c_str(), out);
}

bool Directory::probe_writing(const std::string& name, WriteProbe* out) {
  if (!prefetched_.empty()) {
    auto it = prefetched_.find(resolve(name).value_or(name));
    if (it != prefetched_.end() && it->second.probe_ready) {
      it->second.probe_ready = false;
      if (it->second.probe_ok) *out = it->second.probe;
      return it->second.probe_ok;
    }
  }
  int fd = open_regular(fd_, settled_name(name));
  if (fd < 0) return false;
  bool ok = probe_fd(fd, out);
  ::close(fd);
  return ok;
}

long Directory::read_head(const std::string& name, void* dst, size_t size) {
  if (!prefetched_.empty()) {
    auto it = prefetched_.find(resolve(name).value_or(name));
    if (it != prefetched_.end() && it->second.head_ready && it->second.head.size() >= size) {
      Prefetched& p = it->second;
      long got = std::min(p.head_length, static_cast<long>(size));
      if (got > 0) std::memcpy(dst, p.head.data(), static_cast<size_t>(got));
      p.head_ready = false;
      return got;
    }
  }
  return read_file_head(fd_, settled_name(name), dst, size);
}

void Directory::prefetch(const std::vector<std::string>& names, size_t head_size) {
  prefetched_.clear();
  // Below a few dozen files the threads cost more than they save.
  constexpr size_t kMinFiles = 32;
  constexpr size_t kFilesPerThread = 64;
  constexpr size_t kMaxThreads = 16;
  if (names.size() < kMinFiles) return;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  std::vector<Prefetched> results(names.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < names.size();) {
      Prefetched& p = results[i];
      struct stat st {};
      p.facts_ok = fstatat(fd_, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      if (p.facts_ok) {
        p.facts.size = static_cast<uint64_t>(st.st_size);
        p.facts.stamp = pack_stamp(static_cast<int64_t>(st.st_mtime));
      }
      p.facts_ready = true;
      p.head.resize(head_size);
      int fd = open_regular(fd_, names[i]);
      p.head_length = fd < 0 ? -1 : read_fd_head(fd, p.head.data(), head_size);
      p.head_ready = true;
      p.probe_ok = fd >= 0 && probe_fd(fd, &p.probe);
      p.probe_ready = true;
      if (fd >= 0) ::close(fd);
    }
  };
  run_on_threads(std::min({kMaxThreads, cores, names.size() / kFilesPerThread + 1}), work);
  for (size_t i = 0; i < names.size(); ++i) prefetched_.emplace(names[i], std::move(results[i]));
}

int Directory::create_new(const std::string& name, std::optional<uint64_t> replace_up_to) {
  settle_renames();
  settle_name(name);
  if (auto existing = resolve(name)) {
    struct stat st {};
    bool small = replace_up_to && fstatat(fd_, existing->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= *replace_up_to;
    if (!small) {
      errno = EEXIST;
      return -1;
    }
    if (unlinkat(fd_, existing->c_str(), 0) != 0) return -1;
    note_removed(*existing);
  }
  int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  note_added(name);
  return fd;
}

namespace {

// An unnamed file is named through its /proc link, which needs no privilege.
std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int Directory::create_unnamed() {
  int fd = ::openat(fd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) {
    // What file systems and kernels without unnamed files answer.
    if (errno == EISDIR || errno == EINVAL || errno == ENOENT) errno = EOPNOTSUPP;
    return -1;
  }
  // Without /proc the file could not be named: the caller makes a named one.
  struct stat st {};
  if (::stat(proc_link(fd).c_str(), &st) != 0) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
}

bool Directory::link_unnamed(int fd, const std::string& name) {
  settle_renames();
  settle_name(name);
  if (exists(name)) {
    errno = EEXIST;
    return false;
  }
  if (::linkat(AT_FDCWD, proc_link(fd).c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (!refused(errno)) return false;
    // The file system makes unnamed files but will not name them: the
    // bytes go into a named file instead.
    int in = ::open(proc_link(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = copy_into_new(fd_, in, name.c_str());
    int saved = errno;
    ::close(in);
    errno = saved;
    if (!ok) return false;
  }
  note_added(name);
  return true;
}

std::optional<std::string> Directory::rename_source(const std::string& from, const std::string& to) {
  std::string actual = resolve(from).value_or(from);
  settle_name(to);
  if (exists(to)) {
    errno = EEXIST;
    return std::nullopt;
  }
  return actual;
}

bool Directory::rename(const std::string& from, const std::string& to, RenameFallback fallback) {
  settle_renames();
  const std::optional<std::string> actual = rename_source(from, to);
  if (!actual || !rename_noreplace(fd_, actual->c_str(), to.c_str(), fallback)) return false;
  note_removed(*actual);
  note_added(to);
  return true;
}

bool Directory::start_renamer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return renamer_.joinable() || start_thread(renamer_, [this] { rename_worker(); });
}

bool Directory::rename_soon(const std::string& from, const std::string& to, const FileIdentity* expected) {
  if (!start_renamer()) {
    // No thread to be had: at once, checked at once.
    if (!rename(from, to, RenameFallback::kPlainRename)) return false;
    if (expected && !still_the_file(fd_, to, *expected)) {
      std::lock_guard<std::mutex> lock(mutex_);
      changed_.insert(to);
    }
    return true;
  }
  const std::optional<std::string> actual = rename_source(from, to);
  if (!actual) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    renames_.push_back(Rename{*actual, to, expected ? std::optional<FileIdentity>(*expected) : std::nullopt});
    ++renames_asked_;
  }
  note_removed(*actual);
  note_added(to);
  rename_ready_.notify_one();
  return true;
}

void Directory::rename_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    rename_ready_.wait(lock, [this] { return stopping_ || !renames_.empty(); });
    if (renames_.empty()) return;
    // It stays queued while under way, so that opening either name waits.
    const Rename& r = renames_.front();
    lock.unlock();
    const bool ok = rename_noreplace(fd_, r.from.c_str(), r.to.c_str(), RenameFallback::kPlainRename);
    const int error = errno;
    // Another file may have been moved over the old name since it was read.
    const bool same = !ok || !r.expected || still_the_file(fd_, r.to, *r.expected);
    lock.lock();
    // The entry keeps its old name; whatever bears the new one is not ours.
    if (!ok) {
      failed_renames_.emplace(r.to, error ? error : EIO);
      unreported_failures_.push_back(FailedRename{r.from, r.to, error ? error : EIO});
    } else if (!same) {
      changed_.insert(r.to);
    }
    renames_.pop_front();
    ++renames_done_;
    renames_moved_.notify_all();
  }
}

void Directory::wait_for_renames(std::unique_lock<std::mutex>& lock, uint64_t count) {
  renames_moved_.wait(lock, [this, count] { return renames_done_ >= count; });
}

std::string Directory::settled_name(const std::string& name) {
  const std::optional<std::string> known = resolve(name);  // the table is the calling thread's
  std::unique_lock<std::mutex> lock(mutex_);
  if (renames_done_ == renames_asked_) return known.value_or(name);
  bool touched = !known;  // gone from the table: it may be on its way out
  for (const Rename& r : renames_) touched = touched || r.from == *known || r.to == *known;
  if (touched) wait_for_renames(lock, renames_asked_);
  return known.value_or(name);
}

void Directory::settle_renames() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_for_renames(lock, renames_asked_);
}

bool Directory::denotes(const std::string& name, const FileIdentity& identity) {
  return still_the_file(fd_, settled_name(name), identity);
}

bool Directory::remove(const std::string& name) {
  settle_renames();
  std::string actual = resolve(name).value_or(name);
  if (unlinkat(fd_, actual.c_str(), 0) != 0) return false;
  note_removed(actual);
  return true;
}

void Directory::remove_soon(Doomed doomed) {
  std::string actual = resolve(doomed.name).value_or(doomed.name);
  note_removed(actual);
  doomed.name = actual;
  std::unique_lock<std::mutex> lock(mutex_);
  removing_.insert(upper_copy(actual));
  std::vector<Doomed> one;
  one.push_back(std::move(doomed));
  queue_removals(std::move(one), renames_asked_, lock);
}

bool Directory::start_removers() {
  // Where each deletion waits for the device to discard the freed blocks,
  // the device serves many at once: 16 deletions under way took 3000 files
  // in 0.53 s where one at a time took 0.83 s. Threads are added only while
  // deletions wait, so that a small run starts few.
  constexpr size_t kMaxWorkers = 16;
  try {
    workers_.reserve(kMaxWorkers);
  } catch (const std::bad_alloc&) {
    return !workers_.empty();
  }
  size_t waiting = to_remove_.size();
  for (size_t idle = idle_workers_; waiting > idle && workers_.size() < kMaxWorkers; ++idle) {
    std::thread worker;
    if (!start_thread(worker, [this] { remove_worker(); })) break;
    workers_.push_back(std::move(worker));
  }
  return !workers_.empty();
}

void Directory::queue_removals(std::vector<Doomed> names, uint64_t after_renames, std::unique_lock<std::mutex>& lock) {
  for (Doomed& doomed : names) to_remove_.push_back(Removal{std::move(doomed), after_renames});
  if (start_removers()) {
    work_ready_.notify_all();
    return;
  }
  // No thread to be had: the deletions are made here, in order.
  while (!to_remove_.empty()) {
    Removal removal = std::move(to_remove_.front());
    to_remove_.pop_front();
    wait_for_renames(lock, removal.after_renames);
    delete_now(removal.doomed, lock);
  }
}

void Directory::delete_now(const Doomed& doomed, std::unique_lock<std::mutex>& lock) {
  const std::string& name = doomed.name;
  if (failed_renames_.count(name) == 0 && changed_.count(name) == 0) {
    lock.unlock();
    // A failed deletion leaves the file for the next run.
    const bool keep =
        doomed.identity ? !unlink_if_unchanged(fd_, name, *doomed.identity) : (unlinkat(fd_, name.c_str(), 0), false);
    lock.lock();
    if (keep) changed_.insert(name);
  }
  removing_.erase(removing_.find(upper_copy(name)));
  if (removing_.empty()) all_done_.notify_all();
}

void Directory::remove_after_sync(int fd, bool sync_directory, std::vector<Doomed> names, SyncSteps steps) {
  SyncRequest request{fd, false, sync_directory, std::move(names), 0, std::move(steps)};
  queue_sync(std::move(request));
}

void Directory::remove_after_steps(std::vector<Doomed> names, SyncSteps steps) {
  SyncRequest request{-1, false, false, std::move(names), 0, std::move(steps)};
  request.counted = false;
  queue_sync(std::move(request));
}

void Directory::queue_sync(SyncRequest request) {
  std::vector<Doomed> names = std::move(request.names);
  request.names.clear();
  for (Doomed& doomed : names) {
    std::string actual = resolve(doomed.name).value_or(doomed.name);
    note_removed(actual);
    doomed.name = std::move(actual);
    request.names.push_back(std::move(doomed));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (const Doomed& doomed : request.names) removing_.insert(upper_copy(doomed.name));
  request.after_renames = renames_asked_;
  if (syncer_.joinable() || start_thread(syncer_, [this] { sync_worker(); })) {
    syncs_.push_back(std::move(request));
    lock.unlock();
    sync_ready_.notify_one();
    return;
  }
  // No thread to be had: served here (no request can be queued before it).
  serve_sync(std::move(request), lock);
}

void Directory::start_writeback(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a hint: without a thread to give it, the sync does the work.
    if (!syncer_.joinable() && !start_thread(syncer_, [this] { sync_worker(); })) return;
    syncs_.push_back(SyncRequest{fd, true, false, {}, 0, {}});
  }
  sync_ready_.notify_one();
}

void Directory::sync_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    sync_ready_.wait(lock, [this] { return stopping_ || !syncs_.empty(); });
    if (syncs_.empty()) return;
    SyncRequest request = std::move(syncs_.front());
    syncs_.pop_front();
    serve_sync(std::move(request), lock);
  }
}

void Directory::serve_sync(SyncRequest request, std::unique_lock<std::mutex>& lock) {
  sync_busy_ = true;
  // After a failed sync no later one is made; the completion drops them.
  const bool wanted = sync_error_ == 0 && !sync_failed_;
  if (request.writeback_only) {
    lock.unlock();
    // Only a hint: where the system does not take it, the sync does the work.
    if (wanted) sync_file_range(request.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    lock.lock();
    sync_busy_ = false;
    if (syncs_.empty()) syncs_idle_.notify_all();
    return;
  }
  int error = wanted ? 0 : ECANCELED;
  if (wanted) {
    if (!request.names.empty()) {
      // The sources to delete bear their new names first; one that a failed
      // rename left under its old name fails the request.
      wait_for_renames(lock, request.after_renames);
      for (const Doomed& doomed : request.names)
        if (auto failed = failed_renames_.find(doomed.name); failed != failed_renames_.end() && error == 0)
          error = failed->second;
    }
    if (error == 0) {
      lock.unlock();
      if (request.steps.before) error = request.steps.before();
      request.steps.before = {};
      if (error == 0 && request.fd >= 0 && ::fsync(request.fd) != 0) {
        error = errno ? errno : EIO;
      } else if (error == 0 && request.sync_directory) {
        ::fsync(fd_);
      }
      lock.lock();
    }
    if (error != 0 && request.counted) sync_failed_ = true;
  }
  request.error = error;
  sync_busy_ = false;
  // The caller's own work after the sync, the count and the deletions run
  // on a thread of their own, so that they overlap the next request's sync.
  if (completer_.joinable() || start_thread(completer_, [this] { completion_worker(); })) {
    completions_.push_back(std::move(request));
    completion_ready_.notify_one();
  } else {
    complete_sync(std::move(request), lock);
  }
  if (syncs_.empty()) syncs_idle_.notify_all();
}

void Directory::completion_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    completion_ready_.wait(lock, [this] { return (stopping_ && !syncer_running()) || !completions_.empty(); });
    if (completions_.empty()) return;
    SyncRequest request = std::move(completions_.front());
    completions_.pop_front();
    completing_ = true;
    complete_sync(std::move(request), lock);
    completing_ = false;
    if (completions_.empty()) syncs_idle_.notify_all();
  }
}

void Directory::complete_sync(SyncRequest request, std::unique_lock<std::mutex>& lock) {
  // Requests complete in the order asked: after one that failed, none counts.
  const bool wanted = sync_error_ == 0;
  int error = request.error;
  if (wanted && error == 0 && request.steps.after) {
    lock.unlock();
    error = request.steps.after();
    request.steps = {};  // what the caller's steps hold goes before the request counts as done
    lock.lock();
  }
  request.steps = {};
  if (wanted && error == 0) {
    if (request.counted) ++syncs_done_;
    if (!request.names.empty()) queue_removals(std::move(request.names), request.after_renames, lock);
  } else {
    if (wanted && sync_error_ == 0 && request.counted) sync_error_ = error;
    for (const Doomed& doomed : request.names) removing_.erase(removing_.find(upper_copy(doomed.name)));
    if (removing_.empty()) all_done_.notify_all();
  }
}

Directory::SyncOutcome Directory::settle_syncs() {
  std::unique_lock<std::mutex> lock(mutex_);
  syncs_idle_.wait(lock, [this] { return syncs_idle(); });
  SyncOutcome outcome{syncs_done_, sync_error_};
  syncs_done_ = 0;
  sync_error_ = 0;
  sync_failed_ = false;
  return outcome;
}

int Directory::sync_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sync_error_;
}

void Directory::remove_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_workers_;
    work_ready_.wait(lock, [this] { return stopping_ || !to_remove_.empty(); });
    --idle_workers_;
    if (to_remove_.empty()) return;
    Removal removal = std::move(to_remove_.front());
    to_remove_.pop_front();
    wait_for_renames(lock, removal.after_renames);
    delete_now(removal.doomed, lock);
  }
}

std::optional<FailedRename> Directory::failed_rename() {
  std::deque<FailedRename> failures;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failures.swap(unreported_failures_);
  }
  if (failures.empty()) return std::nullopt;
  // The table took the new names at once; the entries kept their old ones.
  for (const FailedRename& f : failures) {
    note_removed(f.to);
    note_added(f.from);
  }
  return failures.front();
}

std::vector<std::string> Directory::changed_files() {
  settle();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    names.assign(changed_.begin(), changed_.end());
    changed_.clear();
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) note_added(name);  // still there
  return names;
}

void Directory::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_for_renames(lock, renames_asked_);
  syncs_idle_.wait(lock, [this] { return syncs_idle(); });
  all_done_.wait(lock, [this] { return removing_.empty(); });
}

void Directory::settle_name(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (removing_.count(upper_copy(name)) == 0) return;
  all_done_.wait(lock, [this] { return removing_.empty(); });
}

bool Directory::sync() {
  settle_renames();
  return ::fsync(fd_) == 0;
}

void Directory::note_added(const std::string& actual) {
  if (!prefetched_.empty()) prefetched_.erase(actual);
  auto [it, end] = names_.equal_range(actual);
  for (; it != end; ++it)
    if (*it == actual) return;
  names_.insert(actual);
}

void Directory::note_removed(const std::string& actual) {
  if (!prefetched_.empty()) prefetched_.erase(actual);
  auto [it, end] = names_.equal_range(actual);
  for (; it != end; ++it)
    if (*it == actual) {
      names_.erase(it);
      return;
    }
}

uint32_t pack_stamp(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm lt {};
  if (!localtime_r(&t, &lt)) return 0;
  int year = lt.tm_year + 1900;
  if (year < 1980) return (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(lt.tm_mon + 1) << 5) |
                  static_cast<uint32_t>(lt.tm_mday);
  uint32_t sec = static_cast<uint32_t>(std::min(lt.tm_sec, 59));
  uint32_t time = (static_cast<uint32_t>(lt.tm_hour) << 11) | (static_cast<uint32_t>(lt.tm_min) << 5) | (sec / 2);
  return (date << 16) | time;
}

}  // namespace ombra
