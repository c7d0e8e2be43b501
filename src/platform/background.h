#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/entry_types.h"
#include "platform/file_system.h"

namespace ombra {

/// The directory's work done on threads of its own, so that the run goes on
/// while the device works: renames on one thread in the order asked, syncs
/// on another with a completion thread behind it (the caller's step after
/// each sync, its count and its deletions), and deletions on up to 16
/// threads. Where a thread cannot be had, the calling thread does the work.
///
/// Requests are made through the Directory, which resolves the names the
/// tool builds, takes them into or out of its name table at once and hands
/// the requests on: names here are entries as spelled on the disk. The
/// waits and the outcomes are asked of this class (`Directory::background`),
/// one wait for each kind of work.
class Background {
 public:
  /// A file to delete in the background; with an identity, only while the
  /// name still denotes that file at that size, checked right before.
  struct Doomed {
    Doomed(std::string n) : name(std::move(n)) {}
    Doomed(const char* n) : name(n) {}
    Doomed(std::string n, const FileIdentity& id) : name(std::move(n)), identity(id) {}
    Doomed(std::string n, int directory) : name(std::move(n)), dir(directory) {}
    std::string name;
    std::optional<FileIdentity> identity;
    int dir = -1;  // the directory it is in, where it is not the run's (-1)
  };
  /// The caller's own work on the sync thread: `before` runs ahead of the
  /// file's sync, `after` once the file (and the directory) reached the
  /// disk and before any of the request's names is deleted. A nonzero
  /// result is an error, which fails the request as a failed sync does.
  struct SyncSteps {
    std::function<int()> before;
    std::function<int()> after;
  };
  /// What the sync requests made since the last wait_syncs came to: how
  /// many, counted from the first, had their sync succeed, and the error of
  /// the one that failed (0 when none did).
  struct SyncOutcome {
    size_t synced = 0;
    int error = 0;
  };

  /// The work is done through `fs`.
  explicit Background(FileSystem& fs) : fs_(fs) {}
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  /// Asks, on the sync thread and in the same order, for the system to
  /// start writing the file `fd` out without waiting for it, so that a
  /// later sync finds less to do. Only a hint; it counts as no request in
  /// wait_syncs, which must still have returned before `fd` is closed.
  void start_writeback(int fd);

  // Waits: the only ways to wait for the work asked for.

  /// Waits for every rename asked for.
  void wait_renames();
  /// Starts the renames asked for without waiting for a batch to fill, for
  /// a wait for them that is soon to come. Does not wait.
  void hurry_renames();
  /// Waits for every rename asked for when one still under way involves
  /// the entry `entry` (any one, when there is no entry: the name may be on
  /// its way out).
  void wait_renames_of(const std::optional<std::string>& entry);
  /// Waits for every sync request and reports on them. The names of
  /// requests not synced are left in place.
  SyncOutcome wait_syncs();
  /// How many sync requests that wait_syncs reports on were asked for so
  /// far: a mark for wait_synced.
  uint64_t sync_mark();
  /// Waits only until the requests asked for up to `mark` (a sync_mark)
  /// are done, while later ones may still run. Where all of them succeeded,
  /// reports on those it waited for as wait_syncs would (a failure of a
  /// later one is left for wait_syncs), and the next wait_syncs reports on
  /// the later ones alone. Where one of them failed, reports nothing
  /// (synced 0, the error set): wait_syncs then tells all.
  SyncOutcome wait_synced(uint64_t mark);
  /// Waits until every request asked for so far that syncs the directory
  /// has been served (synced, failed or dropped), so that none of them
  /// brings an entry made from now on to the disk.
  void wait_directory_syncs();
  /// Waits for a deletion of a name equal to `name` ignoring ASCII case.
  void wait_deletion_of(const std::string& name);
  /// Waits for every rename, sync and deletion asked for: every deletion
  /// has been made or dropped.
  void wait_all();

  // Outcomes.

  /// The error of a failed sync not yet reported by wait_syncs, 0 while
  /// none has failed. Does not wait.
  int sync_error();
  /// Whether memory ran out on a thread of the work, so that deletions it
  /// was asked for may not have been made.
  bool ran_out_of_memory();
  /// Whether `name`, renamed in the background, was found not to be the
  /// file expected; waits for the renames first.
  bool changed(const std::string& name);

 private:
  friend class Directory;

  // What the Directory asks for.

  /// The directory the work is done in; set before any request.
  void use_directory(int dirfd) { dirfd_ = dirfd; }
  /// Waits for all work, then ends the threads. Nothing may be asked after.
  void stop();

  /// Starts the rename thread unless it runs; false when it cannot start,
  /// and the caller then renames at once. Threads are started without
  /// mutex_ held, so that the work under way does not wait for a start;
  /// these are started by the thread that makes the requests.
  bool start_renamer();
  /// Renames `from` to `to` on the rename thread, which start_renamer
  /// started, falling back to a plain rename. Every later deletion and sync
  /// request waits for it. The thread is woken for a batch of renames, or
  /// as soon as anything waits for one. Where it fails, nothing is ever deleted under
  /// `to` and take_failed_renames reports it. With `expected`, `to` is
  /// checked right after the rename to denote that file at that size; where
  /// it does not, nothing is deleted under it and take_changed names it.
  void rename(std::string from, std::string to, std::optional<FileIdentity> expected);
  /// Keeps `name` from any deletion, as not the file read: take_changed
  /// names it.
  void keep(std::string name);
  /// Deletes `doomed` once the renames asked for so far are made: on a file
  /// system that discards freed blocks a deletion waits for the device.
  void remove(Doomed doomed);
  /// Deletes `names` once the file `fd` and, when `sync_directory` is set,
  /// the directory itself have reached the disk, and `steps` succeeded. One
  /// thread serves the requests in order; after a failed sync no later
  /// request syncs or deletes anything. A request one of whose names a
  /// failed rename left elsewhere fails as a sync does, with that rename's
  /// error. `fd` must stay open until wait_syncs has returned.
  void remove_after_sync(int fd, bool sync_directory, std::vector<Doomed> names, SyncSteps steps);
  /// Deletes `names` once `steps.after` succeeded, in order with the
  /// requests of remove_after_sync, for work beside a file already on the
  /// disk: it counts as no request in wait_syncs, and its failure only
  /// keeps its names.
  void remove_after_steps(std::vector<Doomed> names, SyncSteps steps);
  /// Syncs the directory on the sync thread, in order with the requests of
  /// remove_after_sync, so that the entries made so far are on the disk
  /// before any deletion asked for later; it counts as no request in
  /// wait_syncs. `steps.before` runs first, and its failure fails the
  /// request as a failed sync of the directory does. With `fd`, that file
  /// is synced too, between the two, and its failure fails the request in
  /// the same way; `fd` must stay open until wait_syncs has returned.
  void sync_directory_soon(SyncSteps steps = {}, int fd = -1);
  /// The renames that failed since the last call, in the order asked.
  std::deque<FailedRename> take_failed_renames();
  /// Waits for all work, then hands out, sorted, the names not deleted
  /// because they no longer denoted the file expected at the size expected.
  std::vector<std::string> take_changed();

  // The threads and what they share.

  struct SyncRequest;
  void rename_worker();
  void remove_worker();
  void sync_worker();
  void completion_worker();
  /// Waits until `count` renames are made; with mutex_ held through `lock`.
  void wait_for_renames(std::unique_lock<std::mutex>& lock, uint64_t count);
  /// Queues a request for the sync thread, or serves it here when no thread
  /// can be had.
  void queue_sync(SyncRequest request);
  /// Serves one sync request; with mutex_ held through `lock`, which is
  /// released while the disk works.
  void serve_sync(SyncRequest request, std::unique_lock<std::mutex>& lock);
  /// Runs a synced request's `after` step, counts it and hands its
  /// deletions on; with mutex_ held through `lock`.
  void complete_sync(SyncRequest request, std::unique_lock<std::mutex>& lock);
  /// Whether no sync request is queued, under way or awaiting completion;
  /// with mutex_ held.
  bool syncs_idle() const { return syncs_.empty() && !sync_busy_ && completions_.empty() && !completing_; }
  bool syncer_running() const { return sync_busy_ || !syncs_.empty(); }
  /// Hands deletions to the deletion threads, or makes them here when no
  /// thread can be had; with mutex_ held.
  void queue_removals(std::vector<Doomed> names, uint64_t after_renames, std::unique_lock<std::mutex>& lock);
  /// Adds deletion threads as needed; with mutex_ held through `lock`,
  /// which is released while they start. False when none runs or starts.
  bool start_removers(std::unique_lock<std::mutex>& lock);
  /// Starts the completion thread and the sync thread unless they run;
  /// false when the sync thread cannot start, and the caller then serves
  /// its requests itself. Without mutex_ held.
  bool start_syncer();
  /// Memory failed on a thread of the work: what it knows of renames and
  /// changed files may be short, so nothing more is deleted, and the sync
  /// reports ENOMEM as its error; with mutex_ held.
  void memory_failed();
  /// Takes `name` out of the deletions under way; with mutex_ held.
  void done_removing(const std::string& name);
  /// The same without making a copy of the name.
  void forget_removal(const std::string& name);
  /// Deletes `doomed` unless a failed rename or a changed file forbids it;
  /// with mutex_ held through `lock`, released while the disk works.
  void delete_now(const Doomed& doomed, std::unique_lock<std::mutex>& lock);

  FileSystem& fs_;
  int dirfd_ = -1;
  std::mutex mutex_;
  bool stopping_ = false;
  bool memory_failed_ = false;  // nothing more is deleted

  // Deletions.
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  struct Removal {
    Doomed doomed;
    uint64_t after_renames;  // renames asked for before it
  };
  std::deque<Removal> to_remove_;
  std::unordered_multiset<std::string> removing_;  // upper-cased, queued or under way
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;      // waiting for a name to delete
  size_t starting_workers_ = 0;  // being started, without mutex_ held
  std::condition_variable workers_started_;

  // Renames.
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

  // Syncs that come before deletions.
  struct SyncRequest {
    int fd;
    bool writeback_only;
    bool sync_directory;
    std::vector<Doomed> names;
    uint64_t after_renames = 0;
    SyncSteps steps;
    bool counted = true;  // wait_syncs reports on it
    int error = 0;        // of its sync, once made
  };
  std::condition_variable sync_ready_;
  std::condition_variable syncs_idle_;
  std::deque<SyncRequest> syncs_;
  bool sync_busy_ = false;
  size_t syncs_done_ = 0;     // succeeded since the last wait_syncs
  uint64_t counted_asked_ = 0;             // requests that wait_syncs reports on, asked for
  uint64_t counted_done_ = 0;              // of those, done (synced, failed or dropped)
  uint64_t counted_reported_ = 0;          // of those, reported on
  uint64_t dir_syncs_asked_ = 0;           // requests that sync the directory, asked for
  uint64_t dir_syncs_done_ = 0;            // of those, served
  std::condition_variable counted_moved_;  // counted_done_ or dir_syncs_done_ grew
  int sync_error_ = 0;        // of the first request, in order, that failed
  bool sync_failed_ = false;  // a sync failed: no later one is made
  std::thread syncer_;
  // Synced requests waiting for their `after` step, count and deletions.
  std::condition_variable completion_ready_;
  std::deque<SyncRequest> completions_;
  bool completing_ = false;
  bool completer_running_ = false;  // completer_ was started
  std::thread completer_;
};

/// The facts, heads and write probes of many entries, read on several
/// threads at once (the calling one among them), so that a walk over many
/// small files does not wait for them one after another. Each result is
/// handed out once; the Directory forgets those of entries it changes.
class Prefetch {
 public:
  /// Reads the facts, the first `head_size` bytes and the write probe of
  /// each of `names` (entries as spelled), in place of what was read before.
  /// Below a few dozen names nothing is read.
  void read(FileSystem& fs, int dirfd, const std::vector<std::string>& names, size_t head_size);
  bool empty() const { return results_.empty(); }
  void clear() { results_.clear(); }
  void forget(const std::string& entry) {
    if (!results_.empty()) results_.erase(entry);
  }
  /// Each hands out what was read of `entry` once: nullopt when there is
  /// nothing (left) to hand out, else what facts_at, read_fd_head or
  /// probe_fd gave (a head only where `size` is at most the head size read).
  std::optional<bool> take_facts(const std::string& entry, FileFacts* out);
  std::optional<long> take_head(const std::string& entry, void* dst, size_t size);
  std::optional<bool> take_probe(const std::string& entry, WriteProbe* out);

 private:
  struct Result {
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
  std::unordered_map<std::string, Result> results_;
};

}  // namespace ombra
