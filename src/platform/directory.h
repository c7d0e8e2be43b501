#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombra {

/// One entry of the working directory as the last listing saw it.
struct DirListing {
  std::string name;
  bool regular = false;  // a regular file, not a link, directory or device
};

/// Which file a name denoted when the run opened it, and how many bytes of
/// it the run read to its end: a consumed source is deleted only while its
/// name still denotes that file at that size, unwritten since it was opened
/// (a writer that puts a message over the terminator leaves the size as
/// read, but not the last-write time).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;             // as read to the end
  int64_t modified_seconds = 0;  // last-write time when opened
  int64_t modified_nanoseconds = 0;
  int64_t change_seconds = 0;  // status change time when opened
  int64_t change_nanoseconds = 0;
};

/// What tells whether another process is still writing a file.
struct WriteProbe {
  bool held_for_writing = false;  // open for writing elsewhere, where the system can tell
  bool terminated = false;        // its last two bytes are both zero
  int64_t modified = 0;           // last modification, seconds since 1970
};

/// A rename made in the background that failed.
struct FailedRename {
  std::string from, to;  // as asked for
  int error = 0;
};

/// What a rename does where the file system refuses both a rename that
/// cannot replace and a link.
enum class RenameFallback {
  kCopy,         // copy into a file created exclusively under the new name
  kPlainRename,  // a plain rename, once no entry of the new name is seen:
                 // only for names that no other process makes
};

/// What a walk needs to know of a regular file.
struct FileFacts {
  uint64_t size = 0;
  uint32_t stamp = 0;  // packed local last-write date (high) and time (low)
};

/// The working directory. Every name the tool builds goes through here and is
/// resolved without regard to ASCII letter case, from a table of the
/// directory's names that each listing refreshes and that the tool's own
/// creations, renames and deletions keep up to date. Files are opened without
/// following symbolic links; renames never replace an existing entry.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  /// Opens `path` as the working directory; errno is kept on failure.
  bool open(const char* path);
  int fd() const { return fd_; }

  /// Lists every entry (dot entries excepted) and refreshes the name table.
  /// False when the directory cannot be read.
  bool list(std::vector<DirListing>& out);
  /// Size and stamp of a regular file named exactly `name`; false when it is
  /// missing or not a regular file.
  bool facts(const std::string& name, FileFacts* out);

  /// The directory entry that a built name denotes: the entry spelled exactly
  /// so, else the lowest in byte order of those equal ignoring case.
  std::optional<std::string> resolve(const std::string& name) const;
  bool exists(const std::string& name) const { return resolve(name).has_value(); }
  /// How many entries have a name equal to `name` ignoring case, and which
  /// (in byte order).
  size_t spelling_count(const std::string& name) const { return names_.count(name); }
  std::vector<std::string> spellings(const std::string& name) const;

  /// Opens the regular file a built name denotes for reading; -1 on failure.
  /// When `identity` is given, it gets the file's device, inode and change
  /// time (its size is the caller's to fill in once read).
  int open_read(const std::string& name, FileIdentity* identity = nullptr);
  /// Opens the existing regular file a built name denotes for writing,
  /// without following links; -1 on failure with errno set.
  int open_write(const std::string& name);
  /// The identity of the regular file a built name denotes, its size now
  /// included, once no rename under way involves it; false when there is
  /// none.
  bool identity(const std::string& name, FileIdentity* out);
  /// Tells whether another process may still be writing the regular file a
  /// built name denotes: a read lease, released at once, fails while any
  /// process holds it open for writing. False when it cannot be opened.
  bool probe_writing(const std::string& name, WriteProbe* out);
  /// Reads up to `size` bytes from the start of the regular file a built
  /// name denotes; -1 when it cannot be opened.
  long read_head(const std::string& name, void* dst, size_t size);
  /// Reads the facts, the first `head_size` bytes and the write probe of
  /// each of `names` (entries spelled as listed) on several threads at once,
  /// so that a walk over many small files does not wait for them one after
  /// another. Each result is handed out once, by the next facts, read_head
  /// or probe_writing call for that entry, and is what that call would have
  /// found a moment earlier; forget_prefetched drops what was not asked for.
  void prefetch(const std::vector<std::string>& names, size_t head_size);
  void forget_prefetched() { prefetched_.clear(); }
  /// Creates `name` exclusively, spelled as given, without following links.
  /// When `replace_up_to` is set, an existing regular file of at most that
  /// many bytes is deleted first. -1 on failure with errno set.
  int create_new(const std::string& name, std::optional<uint64_t> replace_up_to = std::nullopt);
  /// Creates a regular file in the directory that has no name yet, so that
  /// nothing of it is visible until `link_unnamed` names it. -1 on failure
  /// with errno set; EOPNOTSUPP when the file system cannot make such files
  /// or they could not be named, so that the caller creates a named file.
  int create_unnamed();
  /// Gives the unnamed file `fd` the name `name`, spelled as given. Fails
  /// with EEXIST, changing nothing, when any entry equal to `name` ignoring
  /// case exists. Where the file system refuses the link, the file's bytes
  /// are copied into a file created exclusively under that name and synced.
  bool link_unnamed(int fd, const std::string& name);
  /// Renames the entry `from` denotes to `to` spelled as given. Fails, and
  /// changes nothing, when any entry equal to `to` ignoring case exists.
  /// Where the file system refuses both a rename that cannot replace and a
  /// link, `fallback` says what is done instead.
  bool rename(const std::string& from, const std::string& to, RenameFallback fallback = RenameFallback::kCopy);
  /// Renames as rename does (falling back to a plain rename), but in the
  /// background, on one thread, in the order asked; the name table changes
  /// at once. Fails at once, changing nothing, when an entry equal to `to`
  /// ignoring case exists. Every later deletion and sync request, and every
  /// other change or listing of the directory, waits for the renames asked
  /// for before it. Where a rename fails after all, nothing is ever deleted
  /// under its new name, and failed_rename reports it. With `expected`, the
  /// new name is checked right after the rename to denote that file at that
  /// size; where it does not, nothing is deleted under it and changed_files
  /// names it.
  bool rename_soon(const std::string& from, const std::string& to, const FileIdentity* expected = nullptr);
  /// Whether a built name denotes the file `identity` at the size it holds.
  bool denotes(const std::string& name, const FileIdentity& identity);
  /// Deletes the entry a built name denotes.
  bool remove(const std::string& name);
  /// A file to delete in the background; with an identity, only while the
  /// name still denotes that file at that size, checked right before.
  struct Doomed {
    Doomed(std::string n) : name(std::move(n)) {}
    Doomed(const char* n) : name(n) {}
    Doomed(std::string n, const FileIdentity& id) : name(std::move(n)), identity(id) {}
    std::string name;
    std::optional<FileIdentity> identity;
  };
  /// Deletes the entry a built name denotes in the background: on a file
  /// system that discards freed blocks a deletion waits for the device, and
  /// the run need not wait with it. The name is gone from the table at once.
  void remove_soon(Doomed doomed);
  /// Deletes `names` in the background once the file `fd` and, when
  /// `sync_directory` is set, the directory itself have reached the disk, so
  /// that the caller goes on while the device works. One thread serves the
  /// requests in order; after a failed sync no later request syncs or
  /// deletes anything. A request one of whose names a failed rename left
  /// elsewhere fails as a sync does, with that rename's error. The names are
  /// gone from the table at once. `fd` must stay open until settle_syncs has
  /// returned.
  ///
  /// `steps` is the caller's own work on the same thread: `before` runs
  /// ahead of the file's sync, `after` once the file (and the directory)
  /// reached the disk and before any of `names` is deleted. A nonzero
  /// result is an error, which fails the request as a failed sync does.
  struct SyncSteps {
    std::function<int()> before;
    std::function<int()> after;
  };
  void remove_after_sync(int fd, bool sync_directory, std::vector<Doomed> names, SyncSteps steps = {});
  /// Deletes `names` in the background once `steps.after` succeeded, in
  /// order with the requests of remove_after_sync, for work beside a file
  /// already on the disk: it counts as no request in settle_syncs, and its
  /// failure only keeps its names.
  void remove_after_steps(std::vector<Doomed> names, SyncSteps steps);
  /// The first background rename that failed and was not reported yet.
  std::optional<FailedRename> failed_rename();
  /// Waits for every deletion, then hands out the names (as the table now
  /// has them again) that were not deleted because they no longer denoted
  /// the file expected, at the size expected.
  std::vector<std::string> changed_files();
  /// Waits for every rename asked for.
  void settle_renames();
  /// Asks, on the same thread and in the same order, for the system to
  /// start writing the file `fd` out without waiting for it, so that a
  /// later sync finds less to do. Only a hint; it counts as no request in
  /// settle_syncs, which must still have returned before `fd` is closed.
  void start_writeback(int fd);
  /// What the requests made since the last settle_syncs came to: how many,
  /// counted from the first, had their sync succeed, and the error of the
  /// one that failed (0 when none did).
  struct SyncOutcome {
    size_t synced = 0;
    int error = 0;
  };
  /// Waits for every request of remove_after_sync and reports on them. The
  /// names of requests not synced are left in place.
  SyncOutcome settle_syncs();
  /// The error of a failed background sync not yet reported by
  /// settle_syncs, 0 while none has failed. Does not wait.
  int sync_error();
  /// Waits until every deletion asked for has been made or dropped.
  void settle();
  /// Makes the directory's entries durable.
  bool sync();

 private:
  struct SyncRequest;
  void note_added(const std::string& actual);
  void note_removed(const std::string& actual);

  void remove_worker();
  void sync_worker();
  void completion_worker();
  /// Runs a synced request's `after` step, counts it and hands its
  /// deletions on; with mutex_ held through `lock`.
  void complete_sync(SyncRequest request, std::unique_lock<std::mutex>& lock);
  /// Whether no sync request is queued, under way or awaiting completion;
  /// with mutex_ held.
  bool syncs_idle() const { return syncs_.empty() && !sync_busy_ && completions_.empty() && !completing_; }
  bool syncer_running() const { return sync_busy_ || !syncs_.empty(); }
  void rename_worker();
  /// Starts the rename thread unless it runs; false when it cannot start.
  bool start_renamer();
  /// Serves one sync request; with mutex_ held through `lock`, which is
  /// released while the disk works.
  void serve_sync(SyncRequest request, std::unique_lock<std::mutex>& lock);
  /// Queues a request for the sync thread, or serves it here when no thread
  /// can be had.
  void queue_sync(SyncRequest request);
  /// Hands the deletions of a served request to the deletion threads, or
  /// makes them here when no thread can be had; with mutex_ held.
  void queue_removals(std::vector<Doomed> names, uint64_t after_renames, std::unique_lock<std::mutex>& lock);
  /// Deletes `doomed` unless a failed rename or a changed file forbids it;
  /// with mutex_ held through `lock`, released while the disk works.
  void delete_now(const Doomed& doomed, std::unique_lock<std::mutex>& lock);
  /// The entry `from` denotes, when no entry equal to `to` ignoring case
  /// exists; nullopt with errno EEXIST otherwise.
  std::optional<std::string> rename_source(const std::string& from, const std::string& to);
  /// Waits for every rename asked for; with mutex_ held through `lock`.
  void wait_for_renames(std::unique_lock<std::mutex>& lock, uint64_t count);
  /// The entry a built name denotes, as resolve gives it, once no rename
  /// under way involves it.
  std::string settled_name(const std::string& name);
  /// Adds deletion threads as needed; with mutex_ held. False when none runs.
  bool start_removers();
  /// Waits for a background deletion of a name equal to `name` ignoring case.
  void settle_name(const std::string& name);

  int fd_ = -1;
  // What prefetch read, by entry name.
  struct Prefetched {
    bool facts_ready = false;  // not yet handed out
    bool facts_ok = false;
    FileFacts facts;
    bool head_ready = false;
    long head_length = -1;
    std::vector<unsigned char> head;
    bool probe_ready = false;
    bool probe_ok = false;
    WriteProbe probe;
  };
  std::unordered_map<std::string, Prefetched> prefetched_;
  // The actual names, found without regard to ASCII case. One node per
  // name: a spool can hold tens of thousands.
  struct FoldedHash {
    size_t operator()(const std::string& s) const noexcept;
  };
  struct FoldedEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
  };
  std::unordered_multiset<std::string, FoldedHash, FoldedEqual> names_;

  // Background deletions.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  struct Removal {
    Doomed doomed;
    uint64_t after_renames;  // renames asked for before it
  };
  std::deque<Removal> to_remove_;
  std::unordered_multiset<std::string> removing_;  // upper-cased, queued or under way
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;  // waiting for a name to delete
  bool stopping_ = false;

  // Background renames.
  struct Rename {
    std::string from, to;
    std::optional<FileIdentity> expected;
  };
  std::deque<Rename> renames_;
  uint64_t renames_asked_ = 0;
  uint64_t renames_done_ = 0;
  std::unordered_map<std::string, int> failed_renames_;  // targets never to delete, with the error
  std::deque<FailedRename> unreported_failures_;
  std::unordered_set<std::string> changed_;  // names never to delete: not the file read
  std::condition_variable rename_ready_;
  std::condition_variable renames_moved_;
  std::thread renamer_;

  // Background syncs that come before deletions.
  struct SyncRequest {
    int fd;
    bool writeback_only;
    bool sync_directory;
    std::vector<Doomed> names;
    uint64_t after_renames = 0;
    SyncSteps steps;
    bool counted = true;  // settle_syncs reports on it
    int error = 0;        // of its sync, once made
  };
  std::condition_variable sync_ready_;
  std::condition_variable syncs_idle_;
  std::deque<SyncRequest> syncs_;
  bool sync_busy_ = false;
  size_t syncs_done_ = 0;  // succeeded since the last settle_syncs
  int sync_error_ = 0;     // of the first request, in order, that failed
  bool sync_failed_ = false;  // a sync failed: no later one is made
  std::thread syncer_;
  // Synced requests waiting for their `after` step, count and deletions.
  std::condition_variable completion_ready_;
  std::deque<SyncRequest> completions_;
  bool completing_ = false;
  std::thread completer_;
};

/// Packs a local time into the stamp format: year-1980, month and day in the
/// high 16 bits, hour, minute and seconds/2 in the low 16 bits. Times before
/// 1980 or after 2107-12-31 23:59:58 give the stamp of those moments.
uint32_t pack_stamp(int64_t unix_seconds);

}  // namespace ombra
