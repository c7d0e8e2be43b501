/*
 * Passes file calls on to a real file system while it numbers and traces them, fails or kills at
 * chosen ones, and models what a disk would hold after a power loss. A followed change is first
 * counted, then checked against the told failures, then carried out and noted: file data in
 * inodes_, directory entries in changes_. Good syncs drop notes that have become durable, and
 * power_fails() uses the remaining ones to turn the real directory back. Once dead_ is set, file
 * calls fail with EIO, though close() still releases its descriptor. One recursive mutex guards
 * this shared state.
 */
#include "fault_file_system.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ombra::testkit {
namespace {

// Stands for an O_TMPFILE file in the trace and in failure matching until link_at() gives it a
// name.
const char kUnnamed[] = "<unnamed>";
const char kProcFd[] = "/proc/self/fd/";

// The size test keeps the pointer inside `s`. An empty tail matches every name.
bool ends_with_nocase(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && strcasecmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

// O_TMPFILE contains the O_DIRECTORY bit, so testing for any common bit would also take a plain
// directory open for an unnamed file.
bool unnamed_open(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

// What a followed descriptor was opened as. Device and inode number tie it to its Inode entry;
// `name` serves the trace and the failure suffixes, and a rename leaves it as it was.
struct FaultFileSystem::Open {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A file the run wrote: what of it is durable, and the durable bytes that
// writes and cuts since the last sync took away.
struct FaultFileSystem::Inode {
  // Old bytes of one range, enough to put the range back at offset `at`.
  struct Saved {
    off_t at;
    std::string bytes;
    unsigned long seq;  // when it was saved
  };
  dev_t dev = 0;
  ino_t ino = 0;
  off_t durable = 0;  // size as of its last good sync
  bool dirty = false;
  // sync() compares this before and after the device works, to see whether another thread wrote
  // meanwhile.
  unsigned long writes = 0;             // writes and cuts so far
  std::vector<Saved> saved;             // oldest first
  std::optional<std::string> snapshot;  // its bytes before the first cut since the last sync
};

// A directory change not yet made durable by a sync of its directory.
struct FaultFileSystem::Change {
  enum Kind { kCreate, kLink, kRename, kUnlink, kMkdir };
  Change(Kind k, int d = -1, std::string n = "") : kind(k), dir(d), name(std::move(n)) {}
  Kind kind;
  // An index into dirs_, as is `from_dir`. A change whose directory could not be found is not
  // recorded, so power_fails() can use both unchecked.
  int dir = -1;  // where the name went, or went away from
  std::string name;
  int from_dir = -1;  // a rename's old place
  std::string from;
  // The file's name inside the stash directory, empty when nothing was replaced or the link
  // failed.
  std::string stashed;  // an unlinked or replaced file, kept for the undo
  // Drawn from the same counter as Saved::seq, so one number can divide both data and directory
  // changes into before and after a sync.
  unsigned long seq = 0;  // when it was made
};

// A failure asked for with fail(), and how far it has come: `seen` counts the matching calls, and
// `disk_full` is used only for writes in kFromNth mode.
struct FaultFileSystem::FailState {
  Failure failure;
  long seen = 0;
  bool disk_full = false;
};

// Trailing slashes go so that name_of() can compare prefixes: "/t/d/" becomes "/t/d", with its
// stash at "/t/d.stash". A root of "/" stays.
FaultFileSystem::FaultFileSystem(std::string root, FileSystem& real) : real_(real), root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // Unlinked and replaced files wait beside the root (on the same file
  // system, so that a link reaches them) until their change is durable.
  stash_path_ = root_ + ".stash";
  real_.mkdir_at(AT_FDCWD, stash_path_.c_str(), 0700);
  // If this fails, stash_fd_ is negative and stash() keeps nothing.
  stash_fd_ = real_.open_at(AT_FDCWD, stash_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

namespace {

void remove_tree(FileSystem& fs, int parent, const std::string& name) {
  // With O_DIRECTORY and O_NOFOLLOW a file or a symbolic link fails to open and is unlinked
  // itself, so the removal does not follow links out of the tree.
  const int fd = fs.open_at(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fs.unlink_at(parent, name.c_str(), 0);
    return;
  }
  std::vector<std::string> names;
  // The names are gathered before anything is removed, because deleting entries during a listing
  // can disturb it.
  fs.list(fd, [&names](const char* n, unsigned char) {
    if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0) names.emplace_back(n);
    return true;
  });
  for (const std::string& n : names) remove_tree(fs, fd, n);
  fs.close(fd);
  fs.unlink_at(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

FaultFileSystem::~FaultFileSystem() {
  // Cleaning up goes to real_ directly, so it works after a kill and adds nothing to the trace.
  for (const KnownDirectory& d : dirs_) real_.close(d.fd);
  if (stash_fd_ >= 0) real_.close(stash_fd_);
  remove_tree(real_, AT_FDCWD, stash_path_);
}

void FaultFileSystem::fail(Failure failure) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Each state is held by pointer, so its address stays good when the vector grows.
  failures_.push_back(std::make_unique<FailState>(FailState{std::move(failure)}));
}

void FaultFileSystem::kill_at(long n, std::optional<PowerLoss> kept) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // `n` is compared with the running count that starts each trace line, so the trace of a run
  // without a kill shows which number to choose. Without `kept` the process dies but the files
  // stay as they are.
  kill_at_ = n;
  kill_power_loss_ = kept;
}

void FaultFileSystem::lose_power(PowerLoss kept) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A run that is already dead is left alone: its files were either rolled back already or belong
  // to a plain kill.
  if (!dead_) power_fails(kept);
}

std::string FaultFileSystem::trace() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return trace_;
}

long FaultFileSystem::counted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return counted_;
}

int FaultFileSystem::dead_call() const {
  errno = EIO;
  return -1;
}

// Counting, tracing, killing and failing.

bool FaultFileSystem::count(const char* op, const std::string& name, const std::string& name2, bool creating) {
  // Counting comes before the call takes effect, so the call that is killed has its number and
  // trace line but its change is not made.
  ++counted_;
  // Opening a.pkt with O_CREAT as the third call gives "3 open a.pkt O_CREAT"; renaming it next
  // gives "4 rename a.pkt b.pkt".
  const std::string second = creating ? "O_CREAT" : name2;
  trace_ += std::to_string(counted_) + " " + op + " " + (name.empty() ? "?" : name) + (second.empty() ? "" : " ") +
            second + "\n";
  if (counted_ != kill_at_) return true;
  if (kill_power_loss_) power_fails(*kill_power_loss_);
  // power_fails() sets this as well, but a kill without a power loss relies on it here. errno is
  // set last because the rollback may have changed it.
  dead_ = true;
  errno = EIO;
  return false;
}

FaultFileSystem::FailState* FaultFileSystem::failing(const std::string& op, const std::string& name,
                                                     const std::string& name2) {
  // Failures are tried in the order they were added. The first that fires returns at once, so
  // later ones do not count that call.
  for (const std::unique_ptr<FailState>& state : failures_) {
    FailState& f = *state;
    if (f.failure.op != op) continue;
    const std::string& suffix = f.failure.suffix;
    // An empty suffix matches everything; for a rename or link, either name may match.
    if (!suffix.empty() && !ends_with_nocase(name, suffix) && !(!name2.empty() && ends_with_nocase(name2, suffix)))
      continue;
    ++f.seen;
    // With nth = 3, kOnce fails the third matching call alone, and otherwise the third and those
    // after it fail.
    bool now = f.failure.mode == Mode::kOnce ? f.seen == f.failure.nth : f.seen >= f.failure.nth;
    if (now && op == "write" && f.failure.mode == Mode::kFromNth) {
      // For writes the failure is a state: it begins at the nth write and lasts until truncate()
      // clears it by shrinking a matching file. Since `seen` has then passed nth, it does not
      // begin again.
      if (f.seen == f.failure.nth) f.disk_full = true;
      now = f.disk_full;
    }
    if (now) {
      errno = f.failure.error;
      return &f;
    }
  }
  return nullptr;
}

std::string FaultFileSystem::name_of(const char* path) const {
  // A relative path is used as it stands, whatever directory it starts from. With root "/t/d",
  // "/t/d/a/b" gives "a/b", while "/t/dx" gives "" because a slash must follow the root.
  if (path[0] != '/') return path;
  const std::string p(path);
  if (p == root_) return ".";
  if (p.size() > root_.size() + 1 && p.compare(0, root_.size(), root_) == 0 && p[root_.size()] == '/')
    return p.substr(root_.size() + 1);
  return "";  // outside the root: not followed
}

// Null for a descriptor that open_at() did not record; the callers then pass the call on
// uncounted.
const FaultFileSystem::Open* FaultFileSystem::tracked(int fd) const {
  const auto it = open_.find(fd);
  return it == open_.end() ? nullptr : it->second.get();
}

// The model's entry for the regular file `fd`; a file seen for the first
// time is durable as it stands.
FaultFileSystem::Inode* FaultFileSystem::inode_of(int fd) {
  const Open* t = tracked(fd);
  if (!t) return nullptr;
  for (const std::unique_ptr<Inode>& w : inodes_)
    if (w->dev == t->dev && w->ino == t->ino) return w.get();
  struct stat st {};
  // Directories get no Inode; their state lies in dirs_ and changes_.
  if (real_.stat_fd(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto w = std::make_unique<Inode>();
  w->dev = t->dev;
  w->ino = t->ino;
  w->durable = st.st_size;
  inodes_.push_back(std::move(w));
  return inodes_.back().get();
}

// Gives the directory's index in dirs_, adding it when it is new, or -1 when `fd` is no directory.
// Matching by device and inode number makes several descriptors of one directory share an index,
// and indices stay valid because entries are only added.
int FaultFileSystem::directory_of(int fd) {
  struct stat st {};
  if (real_.stat_at(fd, "", &st, AT_EMPTY_PATH) != 0 || !S_ISDIR(st.st_mode)) return -1;
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (dirs_[i].dev == st.st_dev && dirs_[i].ino == st.st_ino) return static_cast<int>(i);
  // The model opens a descriptor of its own, which still works after the run has closed `fd` or
  // renamed the directory.
  const int mine = real_.open_at(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (mine < 0) return -1;
  dirs_.push_back({st.st_dev, st.st_ino, mine});
  return static_cast<int>(dirs_.size() - 1);
}

int FaultFileSystem::parent_of(int dirfd, const char* path, std::string* leaf) {
  const char* slash = std::strrchr(path, '/');
  *leaf = slash ? slash + 1 : path;
  // "b.pkt" belongs to `dirfd` itself, "a/b.pkt" to its directory "a", and "/b.pkt" has an empty
  // parent, which means "/".
  if (!slash) return directory_of(dirfd);
  const std::string parent(path, static_cast<size_t>(slash - path));
  const int fd = real_.open_at(dirfd, parent.empty() ? "/" : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int dir = directory_of(fd);
  real_.close(fd);
  return dir;
}

namespace {

// A descriptor that reads and writes the file open as `fd`, which the run
// may have opened for one of them only.
int reopen(FileSystem& fs, int fd, int flags) {
  // Going through /proc/self/fd reaches the same file even when it has no name, and the new
  // descriptor has its own offset, so the run's offset does not move.
  return fs.open_at(AT_FDCWD, (kProcFd + std::to_string(fd)).c_str(), flags | O_CLOEXEC);
}

std::string read_whole(FileSystem& fs, int fd) {
  std::string bytes;
  const int in = reopen(fs, fd, O_RDONLY);
  if (in < 0) return bytes;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = fs.pread(in, buffer, sizeof buffer, at);
    // An error ends the loop like the end of the file, so the result may be only the first part.
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  fs.close(in);
  return bytes;
}

void write_whole(FileSystem& fs, int fd, off_t at, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    // pwrite may take less than asked, so the rest is sent again from where it stopped.
    const ssize_t n = fs.pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Keeps the bytes of [at, at + size) that are durable now and about to be
// overwritten or cut off.
void FaultFileSystem::save_durable(int fd, Inode& w, off_t at, off_t size) {
  // Bytes past the durable size were never on the modelled disk, so there is nothing to keep.
  if (size <= 0 || at >= w.durable) return;
  struct stat st {};
  if (real_.stat_fd(fd, &st) != 0) return;
  // With a durable size of 100, a present size of 80 and a write of 50 at 60, the end is min(110,
  // 100, 80) = 80 and bytes 60 to 79 are kept. Those from 80 on were kept when the file was cut.
  const off_t end = std::min({at + size, w.durable, static_cast<off_t>(st.st_size)});
  if (end <= at) return;
  const int in = reopen(real_, fd, O_RDONLY);
  if (in < 0) return;
  std::string bytes(static_cast<size_t>(end - at), '\0');
  const bool read = real_.pread(in, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  real_.close(in);
  // The number lets a sync that began earlier leave this entry in place.
  if (read) w.saved.push_back({at, std::move(bytes), ++seq_});
}

// Puts the file open as `fd` back to its durable size, with the bytes
// overwritten since put back; where a range was overwritten twice, its
// durable bytes are those saved first, which go last.
void FaultFileSystem::restore_durable_data(int fd, const Inode& w) {
  real_.truncate(fd, w.durable);
  // If "AB" was overwritten by "CD" and then by "EF", the list holds "AB", "CD". Writing back "CD"
  // first and "AB" last leaves the durable "AB".
  for (auto it = w.saved.rbegin(); it != w.saved.rend(); ++it) write_whole(real_, fd, it->at, it->bytes);
}

// Opening.

int FaultFileSystem::open_at(int dirfd, const char* path, int flags, mode_t mode) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Tested again because another thread may have killed the run while this one waited for the
  // lock.
  if (dead_) return dead_call();
  const std::string name = name_of(path);
  // A path outside the root is neither counted nor recorded in open_, so later calls on its
  // descriptor are passed on as well.
  if (name.empty()) return real_.open_at(dirfd, path, flags, mode);
  const bool unnamed = unnamed_open(flags);
  const bool may_create = (flags & O_CREAT) != 0;
  if (!count("open", unnamed ? kUnnamed : name, "", may_create)) return -1;
  if (unnamed && no_tmpfile_) {
    // The error Linux gives for O_TMPFILE on a file system without it. The attempt has already
    // been counted.
    errno = EOPNOTSUPP;
    return -1;
  }
  if (may_create && failing("create", name)) return -1;
  struct stat before {};
  // This has to be asked before the open, after which a new file looks like an old one. An open
  // without O_CREAT cannot make a name, so it counts as existing.
  const bool existed = !may_create || real_.stat_at(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = real_.open_at(dirfd, path, flags, mode);
  if (fd < 0) return -1;
  auto open = std::make_shared<Open>();
  open->name = unnamed ? kUnnamed : name;
  struct stat st {};
  if (real_.stat_fd(fd, &st) == 0) {
    open->dev = st.st_dev;
    open->ino = st.st_ino;
  }
  open_[fd] = open;
  if (!existed) {
    std::string leaf;
    const int dir = parent_of(dirfd, path, &leaf);
    // The new name is pending until its directory is synced; the file's data is tracked separately
    // below.
    if (dir >= 0) record_change({Change::kCreate, dir, leaf});
  }
  if (unnamed || !existed) {
    // Nothing of it is durable yet, whatever an earlier file of the same
    // inode number left in the model.
    if (Inode* w = inode_of(fd)) {
      // With nothing durable, a power loss before the file's own sync empties it, even if its
      // directory entry has survived.
      w->durable = 0;
      w->dirty = true;
      w->saved.clear();
      w->snapshot.reset();
    }
  }
  return fd;
}

int FaultFileSystem::close(int fd) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = open_.find(fd);
  if (it == open_.end() || dead_) {
    // A dead run closes its descriptors without being counted, so they are still released.
    if (it != open_.end()) open_.erase(it);
    return real_.close(fd);
  }
  const std::string name = it->second->name;
  open_.erase(it);
  const bool counted = count("close", name);
  const bool fails = counted && failing("close", name);
  // Kept across the real close, which may change errno. The descriptor is released even when the
  // call is reported as failed, so the caller must not close it again.
  const int error = errno;
  real_.close(fd);
  if (!counted || fails) {
    errno = error;
    return -1;
  }
  return 0;
}

// Reading and looking: passed on while the process lives.

ssize_t FaultFileSystem::read(int fd, void* dst, size_t size) {
  return dead_ ? dead_call() : real_.read(fd, dst, size);
}

ssize_t FaultFileSystem::pread(int fd, void* dst, size_t size, off_t at) {
  return dead_ ? dead_call() : real_.pread(fd, dst, size, at);
}

off_t FaultFileSystem::seek(int fd, off_t offset, int whence) {
  return dead_ ? dead_call() : real_.seek(fd, offset, whence);
}

int FaultFileSystem::stat_fd(int fd, struct stat* out) { return dead_ ? dead_call() : real_.stat_fd(fd, out); }

int FaultFileSystem::stat_at(int dirfd, const char* path, struct stat* out, int flags) {
  return dead_ ? dead_call() : real_.stat_at(dirfd, path, out, flags);
}

int FaultFileSystem::statvfs_fd(int fd, struct statvfs* out) { return dead_ ? dead_call() : real_.statvfs_fd(fd, out); }

int FaultFileSystem::list(int dirfd, const EntryVisitor& visit) {
  if (dead_) return dead_call();
  {
    // A listing opens the directory anew, by the name ".".
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A kill can strike here, but failures asked for with fail() are not consulted for a listing.
    if (dead_ || !count("open", ".")) return dead_call();
  }
  // The lock was released with the block above, so other threads can go on while `visit` runs.
  return real_.list(dirfd, visit);
}

int FaultFileSystem::set_lease(int fd, int type) {
  if (dead_) return dead_call();
  if (no_lease_) {
    errno = EINVAL;
    return -1;
  }
  return real_.set_lease(fd, type);
}

int FaultFileSystem::lock(int fd, int operation) { return dead_ ? dead_call() : real_.lock(fd, operation); }

bool FaultFileSystem::start_thread(std::thread& t, std::function<void()> work) {
  // Reports that no thread could be started; `work` has not run then.
  if (dead_ || no_threads_) return false;
  return real_.start_thread(t, std::move(work));
}

int FaultFileSystem::sync_file_range(int fd, off_t at, off_t size, unsigned flags) {
  // Only a hint: it makes nothing durable, and the model ignores it.
  return dead_ ? dead_call() : real_.sync_file_range(fd, at, size, flags);
}

int FaultFileSystem::set_times(int fd, const struct timespec times[2]) {
  return dead_ ? dead_call() : real_.set_times(fd, times);
}

// Writing.

// Every write path: counted, failed as told, and followed by the model.
// `at` is where the bytes go, -1 for the file's offset.
ssize_t FaultFileSystem::write_path(int fd, off_t at, size_t size, const std::function<ssize_t()>& call) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  const Open* t = tracked(fd);
  if (!t) return call();
  const std::string name = t->name;
  // When the kill strikes, failing() is not asked, so the call is not added to `seen`.
  if (!count("write", name) || failing("write", name)) return -1;
  if (Inode* w = inode_of(fd)) {
    w->dirty = true;
    ++w->writes;
    // A plain write goes to the descriptor's offset, which must be read before the call moves it.
    if (at < 0) at = real_.seek(fd, 0, SEEK_CUR);
    // The old bytes have to be read before the call overwrites them. The range is the size asked
    // for; if less is written, restoring the untouched rest changes nothing.
    if (at >= 0) save_durable(fd, *w, at, static_cast<off_t>(size));
  }
  return call();
}

ssize_t FaultFileSystem::write(int fd, const void* data, size_t size) {
  return write_path(fd, -1, size, [&] { return real_.write(fd, data, size); });
}

ssize_t FaultFileSystem::pwrite(int fd, const void* data, size_t size, off_t at) {
  return write_path(fd, at, size, [&] { return real_.pwrite(fd, data, size, at); });
}

ssize_t FaultFileSystem::pwritev(int fd, const struct iovec* parts, int count, off_t at) {
  size_t size = 0;
  // The parts land one after another from `at`, so their total length is the range the model has
  // to save.
  for (int i = 0; i < count; ++i) size += parts[i].iov_len;
  return write_path(fd, at, size, [&] { return real_.pwritev(fd, parts, count, at); });
}

int FaultFileSystem::truncate(int fd, off_t size) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  const Open* t = tracked(fd);
  if (!t) return real_.truncate(fd, size);
  const std::string name = t->name;
  if (!count("ftruncate", name) || failing("ftruncate", name)) return -1;
  struct stat st {};
  const bool shrinks = real_.stat_fd(fd, &st) == 0 && size < st.st_size;
  Inode* w = inode_of(fd);
  if (w && shrinks) {
    // The part to be cut off is saved first: shrinking from 100 to 40 keeps bytes 40 to 99, as far
    // as they were durable.
    save_durable(fd, *w, size, st.st_size - size);
    // Only the first cut since the last sync takes a snapshot. power_fails() writes it back under
    // kWrittenData, as if the cut had not reached the disk.
    if (!w->snapshot) w->snapshot = read_whole(real_, fd);
  }
  const int r = real_.truncate(fd, size);
  if (r == 0 && shrinks) {
    // A full disk has room again once a file it failed is shrunk.
    for (const std::unique_ptr<FailState>& f : failures_)
      if (f->failure.suffix.empty() || ends_with_nocase(name, f->failure.suffix)) f->disk_full = false;
  }
  if (w) {
    w->dirty = true;
    ++w->writes;
  }
  return r;
}

// Syncing.

int FaultFileSystem::fsync(int fd) { return sync(fd, false); }
int FaultFileSystem::fdatasync(int fd) { return sync(fd, true); }

// Both kinds of sync come here. `data_only` chooses the real call and the trace name, but failures
// for either are asked for as "fsync".
int FaultFileSystem::sync(int fd, bool data_only) {
  if (dead_) return dead_call();
  // A unique_lock, because the lock is given up while the device works.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  const Open* t = tracked(fd);
  if (!t) return data_only ? real_.fdatasync(fd) : real_.fsync(fd);
  const std::string name = t->name;
  if (!count(data_only ? "fdatasync" : "fsync", name)) return -1;
  struct stat st {};
  const bool known = real_.stat_fd(fd, &st) == 0;
  Inode* w = known && S_ISREG(st.st_mode) ? inode_of(fd) : nullptr;
  if (FailState* f = failing("fsync", name)) {
    // A failure told once also loses the data written since the last good sync; in the other mode
    // the file is left as it is. Either way the real sync is not made.
    if (f->failure.mode == Mode::kOnce && w) {
      const int error = errno;
      const int out = reopen(real_, fd, O_WRONLY);
      if (out >= 0) {
        lose_written_back(out, *w, st.st_size);
        real_.close(out);
      }
      errno = error;
    }
    return -1;
  }
  // What the sync covers is what was there when it began: writes and
  // directory changes made on other threads while the device works may
  // not be on the disk. The others go on meanwhile, as on a real disk.
  const unsigned long writes = w ? w->writes : 0, up_to = seq_;
  // Found while the lock is still held, since directory_of() may add to dirs_.
  const int dir = known && S_ISDIR(st.st_mode) ? directory_of(fd) : -1;
  // `w` stays valid without the lock because inodes_ owns each entry by pointer and entries are
  // not removed.
  lock.unlock();
  const int r = data_only ? real_.fdatasync(fd) : real_.fsync(fd);
  const int error = errno;
  lock.lock();
  if (r != 0) {
    errno = error;
    return r;
  }
  if (w) {
    // The size is the one read before the sync began: if the file grew from 100 to 150 meanwhile,
    // only 100 are durable.
    w->durable = st.st_size;
    // With up_to = 7, bytes saved as 5 or 7 are dropped, while those saved as 8 still belong to a
    // write this sync may have missed.
    w->saved.erase(std::remove_if(w->saved.begin(), w->saved.end(),
                                  [up_to](const Inode::Saved& saved) { return saved.seq <= up_to; }),
                   w->saved.end());
    // A write during the sync leaves the file dirty, so a power loss still rolls it back.
    if (w->writes == writes) {
      w->dirty = false;
      w->snapshot.reset();
    }
  }
  if (dir >= 0) directory_synced(dir, up_to);
  return 0;
}

// The write-back of `w` failed: what was written since the last good sync
// is gone from the disk, the size stays; the next sync succeeds.
void FaultFileSystem::lose_written_back(int fd, Inode& w, off_t size) {
  // For example, 60 durable bytes in a file of 100: the first 60 get their old content back, then
  // the file is stretched to 100 and the last 40 read as zeros.
  restore_durable_data(fd, w);
  if (size > w.durable) real_.truncate(fd, size);
  w.saved.clear();
  // The stretched tail is not durable yet, so the file stays dirty until a later sync.
  w.dirty = size > w.durable;
}

// Opens a modelled file for writing, through a descriptor the run still has or else by searching
// the known directories for its inode. Gives -1 when neither finds it; the caller closes the
// result.
int FaultFileSystem::writer_of(const Inode& w) {
  for (const auto& [fd, open] : open_)
    if (open->dev == w.dev && open->ino == w.ino) return reopen(real_, fd, O_WRONLY);
  for (const KnownDirectory& dir : dirs_) {
    std::string found;
    real_.list(dir.fd, [&](const char* n, unsigned char) {
      struct stat st {};
      if (real_.stat_at(dir.fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_dev == w.dev &&
          st.st_ino == w.ino)
        found = n;
      return found.empty();
    });
    if (!found.empty()) return real_.open_at(dir.fd, found.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  return -1;
}

// A sync of the whole file system: every file and directory change on it
// is durable; told once as failed, the data every file got since its last
// good sync may be gone, and the worst is modelled.
int FaultFileSystem::syncfs(int fd) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  const Open* t = tracked(fd);
  if (!t) return real_.syncfs(fd);
  const Open open = *t;
  if (!count("syncfs", open.name)) return -1;
  if (FailState* f = failing("syncfs", open.name)) {
    const int error = errno;
    if (f->failure.mode == Mode::kOnce) {
      for (const std::unique_ptr<Inode>& w : inodes_) {
        // Only files on the synced file system with unsynced changes have something to lose.
        if (w->dev != open.dev || !w->dirty) continue;
        const int out = writer_of(*w);
        struct stat st {};
        if (out >= 0 && real_.stat_fd(out, &st) == 0) lose_written_back(out, *w, st.st_size);
        if (out >= 0) real_.close(out);
      }
    }
    errno = error;
    return -1;
  }
  const int r = real_.syncfs(fd);
  if (r != 0) return r;
  // The lock is held throughout, so the present seq_ covers each change recorded so far.
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (dirs_[i].dev == open.dev) directory_synced(static_cast<int>(i), seq_);
  for (const std::unique_ptr<Inode>& w : inodes_) {
    if (w->dev != open.dev) continue;
    const int out = writer_of(*w);
    struct stat st {};
    // The size is asked of the file itself. One that can no longer be reached keeps its old
    // durable size.
    if (out >= 0 && real_.stat_fd(out, &st) == 0) w->durable = st.st_size;
    if (out >= 0) real_.close(out);
    w->saved.clear();
    w->dirty = false;
    w->snapshot.reset();
  }
  return 0;
}

int FaultFileSystem::statfs_fd(int fd, struct statfs* out) {
  if (dead_) return dead_call();
  const int r = real_.statfs_fd(fd, out);
  // Only the type is replaced, so code that decides by file system type can be tested on another
  // one; the other figures are real.
  if (r == 0 && fs_type_) out->f_type = *fs_type_;
  return r;
}

// Directory changes.

void FaultFileSystem::record_change(Change change) {
  change.seq = ++seq_;
  changes_.push_back(std::move(change));
}

std::string FaultFileSystem::stash(int dir, const std::string& name) {
  if (stash_fd_ < 0 || dir < 0) return "";
  const std::string stashed = std::to_string(++stash_seq_);
  // A second hard link keeps the file's contents alive after its name is gone. Where no link can
  // be made, the result is empty and the undo will not bring the file back.
  if (real_.link_at(dirs_[static_cast<size_t>(dir)].fd, name.c_str(), stash_fd_, stashed.c_str(), 0) != 0) return "";
  return stashed;
}

// A sync of a directory makes its changes made up to `up_to` durable.
void FaultFileSystem::directory_synced(int dir, unsigned long up_to) {
  std::vector<Change> kept;
  for (Change& c : changes_) {
    // A rename across directories is settled by a sync of either one.
    if ((c.dir == dir || c.from_dir == dir) && c.seq <= up_to) {
      // The old file can no longer come back, so its extra link goes.
      if (!c.stashed.empty()) real_.unlink_at(stash_fd_, c.stashed.c_str(), 0);
    } else {
      kept.push_back(std::move(c));
    }
  }
  changes_ = std::move(kept);
}

int FaultFileSystem::rename_path(int from_dir, const char* from, int to_dir, const char* to, unsigned flags,
                                 bool plain) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  if (!count("rename", name_of(from), name_of(to))) return -1;
  // The two kinds of rename are refused separately, so a fallback from renameat2 to plain rename
  // can be tested. Refused attempts have already been counted.
  if (!plain && no_renameat2_) {
    errno = EINVAL;
    return -1;
  }
  if (plain && rename_errno_) {
    errno = rename_errno_;
    return -1;
  }
  if (failing("rename", name_of(from), name_of(to))) return -1;
  Change c{Change::kRename};
  c.from_dir = parent_of(from_dir, from, &c.from);
  c.dir = parent_of(to_dir, to, &c.name);
  struct stat st {};
  // Stashed before the rename, after which the replaced file would have no name to link from.
  if (c.dir >= 0 && real_.stat_at(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) c.stashed = stash(c.dir, c.name);
  const int r =
      plain ? real_.rename_at(from_dir, from, to_dir, to) : real_.rename_at2(from_dir, from, to_dir, to, flags);
  const int error = errno;
  if (r == 0 && c.dir >= 0 && c.from_dir >= 0) {
    record_change(std::move(c));
  } else if (!c.stashed.empty()) {
    // The rename failed or cannot be undone, so the stash link is not needed.
    real_.unlink_at(stash_fd_, c.stashed.c_str(), 0);
  }
  // The bookkeeping above makes real calls that may change errno, so the rename's own error is put
  // back.
  errno = error;
  return r;
}

int FaultFileSystem::rename_at2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return rename_path(from_dir, from, to_dir, to, flags, false);
}

int FaultFileSystem::rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return rename_path(from_dir, from, to_dir, to, 0, true);
}

int FaultFileSystem::link_at(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  // The open file a link through /proc/self/fd (or AT_EMPTY_PATH) names.
  int linked = -1;
  if ((flags & AT_EMPTY_PATH) && !*from) linked = from_dir;
  // "/proc/self/fd/7" gives 7. If `linked` stays -1, no open file is meant and the path itself
  // supplies the name.
  if (std::strncmp(from, kProcFd, sizeof kProcFd - 1) == 0) linked = std::atoi(from + sizeof kProcFd - 1);
  const Open* t = tracked(linked);
  const std::string from_name = t ? t->name : name_of(from).empty() ? std::string(from) : name_of(from);
  const std::string to_name = name_of(to);
  if (!count("link", from_name, to_name) || failing("link", from_name, to_name)) return -1;
  if (link_errno_) {
    errno = link_errno_;
    return -1;
  }
  const int r = real_.link_at(from_dir, from, to_dir, to, flags);
  if (r != 0) return r;
  std::string leaf;
  const int dir = parent_of(to_dir, to, &leaf);
  if (dir >= 0) record_change({Change::kLink, dir, leaf});
  // From here on the trace and the failure suffixes see the new name instead of "<unnamed>".
  if (t) open_[linked]->name = to_name;
  return 0;
}

int FaultFileSystem::unlink_at(int dirfd, const char* path, int flags) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  const std::string name = name_of(path);
  if (!count("unlink", name) || failing("unlink", name)) return -1;
  // Removing a directory is passed on without a Change, so a power loss does not bring it back.
  if (flags & AT_REMOVEDIR) return real_.unlink_at(dirfd, path, flags);
  Change c{Change::kUnlink};
  c.dir = parent_of(dirfd, path, &c.name);
  // The link has to be made while the name still exists.
  c.stashed = stash(c.dir, c.name);
  const int r = real_.unlink_at(dirfd, path, flags);
  const int error = errno;
  if (r == 0 && c.dir >= 0) {
    record_change(std::move(c));
  } else if (!c.stashed.empty()) {
    real_.unlink_at(stash_fd_, c.stashed.c_str(), 0);
  }
  errno = error;
  return r;
}

int FaultFileSystem::mkdir_at(int dirfd, const char* path, mode_t mode) {
  if (dead_) return dead_call();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (dead_) return dead_call();
  const std::string name = name_of(path);
  if (!count("mkdir", name) || failing("mkdir", name)) return -1;
  const int r = real_.mkdir_at(dirfd, path, mode);
  if (r != 0) return r;
  std::string leaf;
  const int dir = parent_of(dirfd, path, &leaf);
  // Until the parent is synced, a power loss takes the directory away with everything in it.
  if (dir >= 0) record_change({Change::kMkdir, dir, leaf});
  return 0;
}

// The power loss.

void FaultFileSystem::power_fails(PowerLoss kept) {
  dead_ = true;
  // Newest first, since each undo expects the names as its change left them. For "create a, rename
  // a to b", b must become a again before a is removed; the other way round a would survive.
  for (auto c = changes_.rbegin(); c != changes_.rend(); ++c) {
    const int d = dirs_[static_cast<size_t>(c->dir)].fd;
    switch (c->kind) {
      case Change::kCreate:
      case Change::kLink:
        real_.unlink_at(d, c->name.c_str(), 0);
        break;
      case Change::kMkdir:
        remove_tree(real_, d, c->name);
        break;
      case Change::kUnlink:
        // With kUnorderedDirectory an unsynced unlink is taken as having reached the disk although
        // other unsynced changes did not, so the file stays gone.
        if (!c->stashed.empty() && kept != PowerLoss::kUnorderedDirectory)
          real_.link_at(stash_fd_, c->stashed.c_str(), d, c->name.c_str(), 0);
        break;
      case Change::kRename:
        real_.rename_at(d, c->name.c_str(), dirs_[static_cast<size_t>(c->from_dir)].fd, c->from.c_str());
        // Only after the new file has moved back is the name free for the replaced one, since a
        // link fails on an existing name.
        if (!c->stashed.empty()) real_.link_at(stash_fd_, c->stashed.c_str(), d, c->name.c_str(), 0);
        break;
    }
  }
  // Every file the model follows, found in the known directories by its
  // identity, goes back to what the disk holds of it.
  for (const KnownDirectory& dir : dirs_) {
    std::vector<std::string> names;
    real_.list(dir.fd, [&names](const char* n, unsigned char) {
      names.emplace_back(n);
      return true;
    });
    for (const std::string& n : names) {
      struct stat st {};
      if (real_.stat_at(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      for (const std::unique_ptr<Inode>& w : inodes_) {
        // A file without unsynced changes already matches the disk.
        if (w->dev != st.st_dev || w->ino != st.st_ino || !w->dirty) continue;
        const int f = real_.open_at(dir.fd, n.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (f < 0) continue;
        // kWrittenData keeps what was written without a sync, except that a file cut since then
        // gets its snapshot back. The other kinds return to the last synced bytes and size.
        if (kept != PowerLoss::kWrittenData) {
          restore_durable_data(f, *w);
        } else if (w->snapshot) {
          // Emptied first, so nothing of a longer file remains behind the snapshot.
          real_.truncate(f, 0);
          write_whole(real_, f, 0, *w->snapshot);
        }
        w->dirty = false;  // once, for a file under several names
        real_.close(f);
      }
    }
  }
  // By now the undo has linked back what it needed, and those files live on under their restored
  // names.
  for (const Change& c : changes_)
    if (!c.stashed.empty()) real_.unlink_at(stash_fd_, c.stashed.c_str(), 0);
  changes_.clear();
}

}  // namespace ombra::testkit
