#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/ascii.h"
#include "platform/entry_ops.h"
#include "platform/file_identity.h"

namespace ombra {

Directory::~Directory() {
  background_.stop();
  if (fd_ >= 0) fs_.close(fd_);
  if (lock_fd_ >= 0) fs_.close(lock_fd_);
}

bool Directory::open(const char* path) {
  fd_ = fs_.open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return false;
  background_.use_directory(fd_);
  // Whether it can be read is known at once; the name table is filled at
  // the first lookup.
  return readable();
}

bool Directory::readable() const {
  // One batch of entries: the read itself is what is tried.
  return fs_.list(fd_, [](const char*, unsigned char) { return false; }) == 0;
}

bool Directory::list(std::vector<DirListing>& out) {
  background_.wait_all();  // a listing must not show what is being deleted
  prefetched_.clear();     // what was read ahead before a listing is stale
  out.clear();
  return read_listing(&out);
}

// Until the first listing nothing was asked of the background: every
// request names an entry, which takes the table first.
bool Directory::ensure_listed() const { return listed_ || read_listing(nullptr); }

bool Directory::read_listing(std::vector<DirListing>* out) const {
  if (out) out->reserve(names_.size() + 64);
  names_.clear();
  const int result = fs_.list(fd_, [this, out](const char* n, unsigned char type) {
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) return true;
    bool regular;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      regular = fs_.stat_at(fd_, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    } else {
      regular = type == DT_REG;
    }
    names_.add(n, regular);  // a listing names each entry once
    if (out) out->push_back(DirListing{n, regular});
    return true;
  });
  listed_ = listed_ || result == 0;
  return result == 0;
}

bool Directory::facts(const std::string& name, FileFacts* out) {
  background_.wait_renames();  // the name itself is looked up, exactly as spelled
  if (std::optional<bool> ok = prefetched_.take_facts(name, out)) return *ok;
  return facts_at(fs_, fd_, name, out);
}

std::optional<std::string> Directory::resolve(const std::string& name) const {
  if (name.find('/') != std::string::npos) return std::nullopt;  // never an entry of this directory
  ensure_listed();
  std::optional<std::string_view> lowest;
  bool exact = false;
  names_.for_each_spelling(name, [&](std::string_view actual) {
    if (actual == name) exact = true;
    if (!lowest || actual < *lowest) lowest = actual;
  });
  if (exact) return name;
  if (!lowest) return std::nullopt;
  return std::string(*lowest);
}

size_t Directory::spelling_count(std::string_view name) const {
  ensure_listed();
  size_t count = 0;
  names_.for_each_spelling(name, [&count](std::string_view) { ++count; });
  return count;
}

std::vector<std::string> Directory::spellings(const std::string& name) const {
  ensure_listed();
  std::vector<std::string> all;
  names_.for_each_spelling(name, [&all](std::string_view actual) { all.emplace_back(actual); });
  std::sort(all.begin(), all.end());
  return all;
}

int Directory::open_read(const std::string& name, FileIdentity* identity) {
  struct stat st {};
  int fd = open_regular(fs_, fd_, resolve_after_renames(name), &st);
  if (fd >= 0 && identity) fill_identity(st, identity);
  return fd;
}

int Directory::open_write(const std::string& name) {
  background_.wait_renames();
  const std::optional<std::string> actual = resolve(name);
  if (!actual) {
    errno = ENOENT;
    return -1;
  }
  return open_regular_for_writing(fs_, fd_, *actual);
}

bool Directory::identity(const std::string& name, FileIdentity* out) {
  return identify_entry(fs_, fd_, resolve_after_renames(name).c_str(), out);
}

bool Directory::probe_writing(const std::string& name, WriteProbe* out) {
  if (!prefetched_.empty()) {
    if (std::optional<bool> ok = prefetched_.take_probe(resolve(name).value_or(name), out)) return *ok;
  }
  int fd = open_regular(fs_, fd_, resolve_after_renames(name));
  if (fd < 0) return false;
  bool ok = probe_fd(fs_, fd, out);
  fs_.close(fd);
  return ok;
}

long Directory::read_head(const std::string& name, void* dst, size_t size) {
  if (!prefetched_.empty()) {
    if (std::optional<long> got = prefetched_.take_head(resolve(name).value_or(name), dst, size)) return *got;
  }
  return read_file_head(fs_, fd_, resolve_after_renames(name), dst, size);
}

void Directory::prefetch(const std::vector<std::string>& names, size_t head_size) {
  prefetched_.read(fs_, fd_, names, head_size);
}

int Directory::create_new(const std::string& name, std::optional<uint64_t> replace_up_to) {
  if (name.find('/') != std::string::npos) {
    errno = EINVAL;  // a name of this directory, never a path
    return -1;
  }
  background_.wait_renames();
  background_.wait_deletion_of(name);
  if (auto existing = resolve(name)) {
    struct stat st {};
    bool small = replace_up_to && fs_.stat_at(fd_, existing->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= *replace_up_to;
    if (!small) {
      errno = EEXIST;
      return -1;
    }
    if (fs_.unlink_at(fd_, existing->c_str(), 0) != 0) return -1;
    note_removed(*existing);
  }
  int fd = fs_.open_at(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  note_added(name);
  return fd;
}

namespace {

// An unnamed file is named through its /proc link, which needs no privilege.
std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int Directory::create_unnamed() {
  int fd = fs_.open_at(fd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) {
    // What file systems and kernels without unnamed files answer.
    if (errno == EISDIR || errno == EINVAL || errno == ENOENT) errno = EOPNOTSUPP;
    return -1;
  }
  // Without /proc the file could not be named: the caller makes a named one.
  struct stat st {};
  if (fs_.stat_at(AT_FDCWD, proc_link(fd).c_str(), &st, 0) != 0) {
    fs_.close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
}

bool Directory::link_unnamed(int fd, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  background_.wait_renames();
  background_.wait_deletion_of(name);
  if (exists(name)) {
    errno = EEXIST;
    return false;
  }
  if (fs_.link_at(AT_FDCWD, proc_link(fd).c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (!refused(errno)) return false;
    // The file system makes unnamed files but will not name them: the
    // bytes go into a named file instead.
    int in = fs_.open_at(AT_FDCWD, proc_link(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = copy_into_new(fs_, fd_, in, name.c_str());
    int saved = errno;
    fs_.close(in);
    errno = saved;
    if (!ok) return false;
  }
  note_added(name);
  return true;
}

std::optional<std::string> Directory::rename_source(const std::string& from, const std::string& to) {
  const std::optional<std::string> actual = resolve(from);
  if (!actual || to.find('/') != std::string::npos) {
    errno = ENOENT;
    return std::nullopt;
  }
  background_.wait_deletion_of(to);
  if (exists(to)) {
    errno = EEXIST;
    return std::nullopt;
  }
  return actual;
}

bool Directory::rename(const std::string& from, const std::string& to, RenameFallback fallback) {
  background_.wait_renames();
  const std::optional<std::string> actual = rename_source(from, to);
  if (!actual || !rename_noreplace(fs_, fd_, actual->c_str(), to.c_str(), fallback)) return false;
  note_renamed(*actual, to);
  return true;
}

bool Directory::rename_soon(const std::string& from, const std::string& to, const FileIdentity* expected) {
  if (!background_.start_renamer()) {
    // No thread to be had: at once, checked at once.
    if (!rename(from, to, RenameFallback::kPlainRename)) return false;
    if (expected && !still_the_file(fs_, fd_, to, *expected)) background_.keep(to);
    return true;
  }
  const std::optional<std::string> actual = rename_source(from, to);
  if (!actual) return false;
  background_.rename(*actual, to, expected ? std::optional<FileIdentity>(*expected) : std::nullopt);
  note_renamed(*actual, to);
  return true;
}

std::string Directory::resolve_after_renames(const std::string& name) {
  const std::optional<std::string> known = resolve(name);  // the table is the calling thread's
  background_.wait_renames_of(known);
  // A file another process made since the last listing is found by its
  // name as built; a name that could leave the directory finds nothing.
  if (known) return *known;
  return name.find('/') == std::string::npos ? name : std::string();
}

bool Directory::denotes(const std::string& name, const FileIdentity& identity) {
  return still_the_file(fs_, fd_, resolve_after_renames(name), identity);
}

bool Directory::remove(const std::string& name) {
  background_.wait_renames();
  // Only an entry of the listing (or one the run made since) is ever
  // deleted: whatever asks for it, no other name reaches the system.
  const std::optional<std::string> actual = resolve(name);
  if (!actual) {
    errno = ENOENT;
    return false;
  }
  if (fs_.unlink_at(fd_, actual->c_str(), 0) != 0) return false;
  note_removed(*actual);
  return true;
}

void Directory::remove_soon(Background::Doomed doomed) {
  if (!take_out(doomed)) return;
  background_.remove(std::move(doomed));
}

void Directory::remove_elsewhere_soon(int dir_fd, const std::string& name) {
  if (dir_fd < 0 || name.empty() || name.find('/') != std::string::npos) return;
  background_.remove(Background::Doomed(name, dir_fd));
}

std::vector<Background::Doomed> Directory::take_out(std::vector<Background::Doomed> names) {
  std::vector<Background::Doomed> listed;
  listed.reserve(names.size());
  for (Background::Doomed& doomed : names)
    if (take_out(doomed)) listed.push_back(std::move(doomed));
  return listed;
}

bool Directory::take_out(Background::Doomed& doomed) {
  // A name that is not listed is never passed to the system.
  const std::optional<std::string> actual = resolve(doomed.name);
  if (!actual) return false;
  note_removed(*actual);
  doomed.name = *actual;
  return true;
}

size_t Directory::remove_other_names(const std::string& name, const FileIdentity& file,
                                     const std::vector<std::string>& others) {
  const std::string actual = resolve_after_renames(name);
  // Only while the name the run keeps is the file: were the run to stop
  // after, that name holds it, and the record knows it by that name.
  if (background_.changed(actual) || !still_the_file(fs_, fd_, actual, file)) return 0;
  size_t removed = 0;
  for (const std::string& other : others) {
    const std::optional<std::string> listed = resolve(other);
    if (!listed || *listed == actual) continue;
    if (unlink_if_unchanged(fs_, fd_, *listed, file)) {
      note_removed(*listed);
      ++removed;
    }
  }
  return removed;
}

void Directory::remove_after_sync(const OutputFile& file, bool sync_directory, std::vector<Background::Doomed> names,
                                  Background::SyncSteps steps) {
  // The sync counts for the bytes handed over only once they are written:
  // a failed write fails the request as a failed sync does.
  if (std::function<int()> written = file.writes_done()) {
    steps.before = [written = std::move(written), before = std::move(steps.before)] {
      if (int error = written()) return error;
      return before ? before() : 0;
    };
  }
  remove_after_sync(file.fd(), sync_directory, std::move(names), std::move(steps));
}

void Directory::remove_after_sync(int fd, bool sync_directory, std::vector<Background::Doomed> names,
                                  Background::SyncSteps steps) {
  background_.remove_after_sync(fd, sync_directory, take_out(std::move(names)), std::move(steps));
}

void Directory::start_writeback(const OutputFile& file) {
  if (!file.writes_behind()) background_.start_writeback(file.fd());
}

void Directory::remove_after_steps(std::vector<Background::Doomed> names, Background::SyncSteps steps) {
  background_.remove_after_steps(take_out(std::move(names)), std::move(steps));
}

std::optional<FailedRename> Directory::failed_rename() {
  const std::deque<FailedRename> failures = background_.take_failed_renames();
  if (failures.empty()) return std::nullopt;
  // The table took the new names at once; the entries kept their old ones.
  for (const FailedRename& f : failures) {
    note_renamed(f.to, f.from);
  }
  return failures.front();
}

bool Directory::relist(const std::string& name) {
  if (resolve(name)) return true;
  if (name.find('/') != std::string::npos) return false;
  struct stat st {};
  if (fs_.stat_at(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  note_added(name);
  return true;
}

std::vector<std::string> Directory::changed_files() {
  std::vector<std::string> names = background_.take_changed();
  // A name that rename_soon passed to keep never left the table; note_added then adds no second
  // copy.
  for (const std::string& name : names) note_added(name);  // still there
  return names;
}

bool Directory::sync() {
  background_.wait_renames();
  return fs_.fsync(fd_) == 0;
}

void Directory::note_added(const std::string& actual) {
  prefetched_.forget(actual);
  ensure_listed();
  // What the tool makes or renames is a regular file.
  if (!names_.contains(actual)) names_.add(actual, true);
}

void Directory::note_removed(const std::string& actual) {
  prefetched_.forget(actual);
  ensure_listed();
  names_.remove(actual);
}

void Directory::note_renamed(const std::string& from, const std::string& to) {
  prefetched_.forget(from);
  prefetched_.forget(to);
  ensure_listed();
  if (names_.contains(to)) {
    names_.remove(from);
  } else if (!names_.rename(from, to)) {
    names_.add(to, true);
  }
}

}  // namespace ombra
