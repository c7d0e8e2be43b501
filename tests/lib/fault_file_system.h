#pragma once
// A file system for in-process runs that works on the real files but fails
// chosen calls, refuses what some file systems refuse, and at a simulated
// power loss forgets what was not synced, as a disk does:
//  - file data goes back to what the last successful fsync or fdatasync
//    made durable (bytes overwritten since come back, a cut since is
//    undone), and
//  - each directory change (create, link, rename, unlink, mkdir) since the
//    last fsync of its directory is undone, newest first.
// An fsync that fails once loses what was written since the last good one
// (its bytes read back as they were, or as zeros past what was durable),
// and the next one succeeds: what Linux does after a failed write-back.
//
// Calls are counted and traced as the fault library does for the real
// binary: opens (an open that may create its file marked O_CREAT after the
// name; a file opened without a name is <unnamed> until a link names it),
// writes, ftruncate, fsync, fdatasync and close on what they opened, and
// renames, links, unlinks and mkdirs. Names below `root` are given
// relative to it, the root itself as ".". Reads and looks are not counted.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"

namespace ombra::testkit {

class FaultFileSystem : public FileSystem {
 public:
  /// What a power loss keeps of what was not synced.
  enum class PowerLoss {
    kNothing,             // every unsynced byte, cut and directory change is lost
    kWrittenData,         // written bytes reached the disk (write-back made them): only the
                          // directory changes are undone, and a file cut since its last sync
                          // comes back as it was right before the first of those cuts
    kUnorderedDirectory,  // as kNothing, but the unsynced unlinks reached the disk
  };

  /// How a failing call fails.
  enum class Mode {
    kFromNth,  // the Nth call and every later one; for writes, until a cut shrinks the file (a full disk)
    kAlways,   // the Nth call and every later one, whatever happens
    kOnce,     // the Nth call alone; for fsync, with the written-back data lost
  };

  /// Fails the `nth` call (counted from 1) of `op` on a name ending in
  /// `suffix` (either name of a rename or link; letter case ignored; empty:
  /// any name). `op` is write, fsync (fdatasync too), ftruncate, close,
  /// link, unlink, create (an open that may create its file), rename
  /// (either form), mkdir or syncfs.
  struct Failure {
    std::string op;
    long nth = 1;
    int error = 0;
    std::string suffix;
    Mode mode = Mode::kFromNth;
  };

  explicit FaultFileSystem(std::string root, FileSystem& real = posix_file_system());
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // What is refused, as some file systems and process limits refuse it.
  void fail(Failure failure);
  void refuse_renameat2() { no_renameat2_ = true; }    // EINVAL
  void refuse_unnamed_files() { no_tmpfile_ = true; }  // EOPNOTSUPP
  void refuse_links(int error) { link_errno_ = error; }
  void refuse_plain_renames(int error) { rename_errno_ = error; }
  void refuse_threads() { no_threads_ = true; }
  void refuse_leases() { no_lease_ = true; }
  /// The kind of file system (statfs's f_type) the calls tell of.
  void file_system_type(long type) { fs_type_ = type; }

  /// The process dies right before counted call `n`: nothing from that call
  /// on reaches the disk (every call fails with EIO), after the power loss
  /// `kept` says, if any.
  void kill_at(long n, std::optional<PowerLoss> kept = std::nullopt);
  /// The power fails now: what `kept` does not keep of the unsynced is lost.
  /// Nothing reaches the disk afterwards.
  void lose_power(PowerLoss kept);

  /// Whether the process died (kill_at) or the power failed.
  bool dead() const { return dead_; }
  /// The counted calls so far, one "N op name [name2]" line each.
  std::string trace() const;
  long counted() const;

  int open_at(int dirfd, const char* path, int flags, mode_t mode = 0) override;
  int close(int fd) override;
  ssize_t read(int fd, void* dst, size_t size) override;
  ssize_t pread(int fd, void* dst, size_t size, off_t at) override;
  off_t seek(int fd, off_t offset, int whence) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t pwrite(int fd, const void* data, size_t size, off_t at) override;
  ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at) override;
  int truncate(int fd, off_t size) override;
  int set_times(int fd, const struct timespec times[2]) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int sync_file_range(int fd, off_t at, off_t size, unsigned flags) override;
  int syncfs(int fd) override;
  int statfs_fd(int fd, struct statfs* out) override;
  int rename_at2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override;
  int rename_at(int from_dir, const char* from, int to_dir, const char* to) override;
  int link_at(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
  int unlink_at(int dirfd, const char* path, int flags) override;
  int mkdir_at(int dirfd, const char* path, mode_t mode) override;
  int stat_fd(int fd, struct stat* out) override;
  int stat_at(int dirfd, const char* path, struct stat* out, int flags) override;
  int statvfs_fd(int fd, struct statvfs* out) override;
  int set_lease(int fd, int type) override;
  int lock(int fd, int operation) override;
  int list(int dirfd, const EntryVisitor& visit) override;
  bool start_thread(std::thread& t, std::function<void()> work) override;

 private:
  struct Open;
  struct Inode;
  struct Change;
  struct FailState;

  // With mutex_ held.
  bool count(const char* op, const std::string& name, const std::string& name2 = "", bool creating = false);
  FailState* failing(const std::string& op, const std::string& name, const std::string& name2 = "");
  std::string name_of(const char* path) const;
  const Open* tracked(int fd) const;
  Inode* inode_of(int fd);
  int directory_of(int fd);
  int parent_of(int dirfd, const char* path, std::string* leaf);
  void save_durable(int fd, Inode& w, off_t at, off_t size);
  void restore_durable_data(int fd, const Inode& w);
  ssize_t write_path(int fd, off_t at, size_t size, const std::function<ssize_t()>& call);
  int sync(int fd, bool data_only);
  int rename_path(int from_dir, const char* from, int to_dir, const char* to, unsigned flags, bool plain);
  void record_change(Change change);
  std::string stash(int dir, const std::string& name);
  void directory_synced(int dir, unsigned long up_to);
  /// A descriptor open for writing on the file `w`, found among the run's
  /// open files or by its name in a known directory; -1 when there is none.
  int writer_of(const Inode& w);
  void lose_written_back(int fd, Inode& w, off_t size);
  void power_fails(PowerLoss kept);
  int dead_call() const;

  FileSystem& real_;
  std::string root_;
  std::string stash_path_;
  int stash_fd_ = -1;
  unsigned long stash_seq_ = 0;
  unsigned long seq_ = 0;  // orders saved bytes and changes against syncs

  mutable std::recursive_mutex mutex_;
  std::atomic<bool> dead_{false};
  long counted_ = 0;
  long kill_at_ = -1;
  std::optional<PowerLoss> kill_power_loss_;
  std::string trace_;

  std::unordered_map<int, std::shared_ptr<Open>> open_;
  std::vector<std::unique_ptr<Inode>> inodes_;
  struct KnownDirectory {
    dev_t dev;
    ino_t ino;
    int fd;  // a descriptor of our own
  };
  std::vector<KnownDirectory> dirs_;
  std::vector<Change> changes_;  // oldest first
  std::vector<std::unique_ptr<FailState>> failures_;

  bool no_renameat2_ = false, no_tmpfile_ = false, no_threads_ = false, no_lease_ = false;
  int link_errno_ = 0, rename_errno_ = 0;
  std::optional<long> fs_type_;
};

}  // namespace ombra::testkit
