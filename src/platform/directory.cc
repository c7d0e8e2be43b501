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
#include <cstring>
#include <system_error>

#include "common/ascii.h"

namespace ombra {
namespace {

std::string upper_copy(const std::string& s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return u;
}

// renameat2 with RENAME_NOREPLACE; falls back to link + unlink where the file
// system does not know the flag. Neither form ever replaces a file.
bool rename_noreplace(int dirfd, const char* from, const char* to) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, dirfd, from, dirfd, to, 1u /* RENAME_NOREPLACE */) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
#endif
  if (linkat(dirfd, from, dirfd, to, 0) != 0) return false;
  if (unlinkat(dirfd, from, 0) != 0) {
    int saved = errno;
    unlinkat(dirfd, to, 0);
    errno = saved;
    return false;
  }
  return true;
}

// Opens the regular file `actual` of directory `dirfd` for reading.
int open_regular(int dirfd, const std::string& actual) {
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
  return fd;
}

// Up to `size` bytes from the start of the regular file `actual`; -1 when it
// cannot be opened.
long read_file_head(int dirfd, const std::string& actual, void* dst, size_t size) {
  int fd = open_regular(dirfd, actual);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, static_cast<char*>(dst) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<long>(got);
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
  names_.clear();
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
    note_added(entry.name);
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

std::optional<std::string> Directory::resolve(const std::string& name) const {
  auto it = names_.find(upper_copy(name));
  if (it == names_.end() || it->second.empty()) return std::nullopt;
  const auto& spellings = it->second;
  if (std::binary_search(spellings.begin(), spellings.end(), name)) return name;
  return spellings.front();
}

int Directory::open_read(const std::string& name) { return open_regular(fd_, settled_name(name)); }

long Directory::read_head(const std::string& name, void* dst, size_t size) {
  if (!prefetched_.empty()) {
    auto it = prefetched_.find(resolve(name).value_or(name));
    if (it != prefetched_.end() && it->second.head_ready && it->second.head.size() >= size) {
      Prefetched& p = it->second;
      long got = std::min(p.head_length, static_cast<long>(size));
      if (got > 0) std::memcpy(dst, p.head.data(), static_cast<size_t>(got));
      prefetched_.erase(it);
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
      p.head_length = read_file_head(fd_, names[i], p.head.data(), head_size);
      p.head_ready = true;
    }
  };
  std::vector<std::thread> threads;
  const size_t count = std::min({kMaxThreads, cores, names.size() / kFilesPerThread + 1});
  for (size_t t = 1; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those there do the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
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
  if (::linkat(AT_FDCWD, proc_link(fd).c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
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

bool Directory::rename(const std::string& from, const std::string& to) {
  settle_renames();
  const std::optional<std::string> actual = rename_source(from, to);
  if (!actual || !rename_noreplace(fd_, actual->c_str(), to.c_str())) return false;
  note_removed(*actual);
  note_added(to);
  return true;
}

bool Directory::start_renamer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!renamer_.joinable()) {
    try {
      renamer_ = std::thread([this] { rename_worker(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  return true;
}

bool Directory::rename_soon(const std::string& from, const std::string& to) {
  if (!start_renamer()) return rename(from, to);  // no thread to be had: at once
  const std::optional<std::string> actual = rename_source(from, to);
  if (!actual) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    renames_.push_back(Rename{*actual, to});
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
    const bool ok = rename_noreplace(fd_, r.from.c_str(), r.to.c_str());
    lock.lock();
    // The entry keeps its old name; whatever bears the new one is not ours.
    if (!ok) failed_renames_.insert(r.to);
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

bool Directory::remove(const std::string& name) {
  settle_renames();
  std::string actual = resolve(name).value_or(name);
  if (unlinkat(fd_, actual.c_str(), 0) != 0) return false;
  note_removed(actual);
  return true;
}

void Directory::remove_soon(const std::string& name) {
  std::string actual = resolve(name).value_or(name);
  note_removed(actual);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removing_.insert(upper_copy(actual));
    to_remove_.push_back(Removal{std::move(actual), renames_asked_});
    start_removers();
  }
  work_ready_.notify_one();
}

void Directory::start_removers() {
  // Where each deletion waits for the device to discard the freed blocks,
  // the device serves many at once: 16 deletions under way took 3000 files
  // in 0.53 s where one at a time took 0.83 s. Threads are added only while
  // deletions wait, so that a small run starts few.
  constexpr size_t kMaxWorkers = 16;
  size_t waiting = to_remove_.size();
  for (size_t idle = idle_workers_; waiting > idle && workers_.size() < kMaxWorkers; ++idle)
    workers_.emplace_back([this] { remove_worker(); });
}

void Directory::remove_after_sync(int fd, bool sync_directory, std::vector<std::string> names) {
  SyncRequest request{fd, false, sync_directory, {}, 0};
  for (const std::string& name : names) {
    std::string actual = resolve(name).value_or(name);
    note_removed(actual);
    request.names.push_back(std::move(actual));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& actual : request.names) removing_.insert(upper_copy(actual));
    request.after_renames = renames_asked_;
    syncs_.push_back(std::move(request));
    if (!syncer_.joinable()) syncer_ = std::thread([this] { sync_worker(); });
  }
  sync_ready_.notify_one();
}

void Directory::start_writeback(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_.push_back(SyncRequest{fd, true, false, {}, 0});
    if (!syncer_.joinable()) syncer_ = std::thread([this] { sync_worker(); });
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
    sync_busy_ = true;
    const bool wanted = sync_error_ == 0;
    lock.unlock();
    int error = 0;
    if (request.writeback_only) {
      // Only a hint: where the system does not take it, the sync does the work.
      if (wanted) sync_file_range(request.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      lock.lock();
      sync_busy_ = false;
      if (syncs_.empty()) syncs_idle_.notify_all();
      continue;
    }
    if (wanted) {
      // The sources to delete bear their new names first.
      if (!request.names.empty()) {
        lock.lock();
        wait_for_renames(lock, request.after_renames);
        lock.unlock();
      }
      if (::fsync(request.fd) != 0) {
        error = errno ? errno : EIO;
      } else if (request.sync_directory) {
        ::fsync(fd_);
      }
    }
    lock.lock();
    sync_busy_ = false;
    if (wanted && error == 0) {
      ++syncs_done_;
      for (std::string& name : request.names) to_remove_.push_back(Removal{std::move(name), request.after_renames});
      if (!request.names.empty()) {
        start_removers();
        work_ready_.notify_all();
      }
    } else {
      if (sync_error_ == 0) sync_error_ = error;
      for (const std::string& name : request.names) removing_.erase(removing_.find(upper_copy(name)));
      if (removing_.empty()) all_done_.notify_all();
    }
    if (syncs_.empty()) syncs_idle_.notify_all();
  }
}

Directory::SyncOutcome Directory::settle_syncs() {
  std::unique_lock<std::mutex> lock(mutex_);
  syncs_idle_.wait(lock, [this] { return syncs_.empty() && !sync_busy_; });
  SyncOutcome outcome{syncs_done_, sync_error_};
  syncs_done_ = 0;
  sync_error_ = 0;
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
    const std::string& name = removal.name;
    wait_for_renames(lock, removal.after_renames);
    if (failed_renames_.count(name) == 0) {
      lock.unlock();
      unlinkat(fd_, name.c_str(), 0);  // a failed deletion leaves the file for the next run
      lock.lock();
    }
    removing_.erase(removing_.find(upper_copy(name)));
    if (removing_.empty()) all_done_.notify_all();
  }
}

void Directory::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_for_renames(lock, renames_asked_);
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
  auto& spellings = names_[upper_copy(actual)];
  auto it = std::lower_bound(spellings.begin(), spellings.end(), actual);
  if (it == spellings.end() || *it != actual) spellings.insert(it, actual);
}

void Directory::note_removed(const std::string& actual) {
  if (!prefetched_.empty()) prefetched_.erase(actual);
  auto it = names_.find(upper_copy(actual));
  if (it == names_.end()) return;
  auto& spellings = it->second;
  spellings.erase(std::remove(spellings.begin(), spellings.end(), actual), spellings.end());
  if (spellings.empty()) names_.erase(it);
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
