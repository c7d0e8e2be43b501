#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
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

  /// Opens the regular file a built name denotes for reading; -1 on failure.
  int open_read(const std::string& name);
  /// Reads up to `size` bytes from the start of the regular file a built
  /// name denotes; -1 when it cannot be opened.
  long read_head(const std::string& name, void* dst, size_t size);
  /// Reads the facts and the first `head_size` bytes of each of `names`
  /// (entries spelled as listed) on several threads at once, so that a walk
  /// over many small files does not wait for them one after another. Each
  /// result is handed out once, by the next facts or read_head call for that
  /// entry, and is what that call would have found a moment earlier;
  /// forget_prefetched drops what was not asked for.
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
  /// case exists.
  bool link_unnamed(int fd, const std::string& name);
  /// Renames the entry `from` denotes to `to` spelled as given. Fails, and
  /// changes nothing, when any entry equal to `to` ignoring case exists.
  bool rename(const std::string& from, const std::string& to);
  /// Renames as rename does, but in the background, on one thread, in the
  /// order asked; the name table changes at once. Fails at once, changing
  /// nothing, when an entry equal to `to` ignoring case exists. Every later
  /// deletion and sync request, and every other change or listing of the
  /// directory, waits for the renames asked for before it. Where a rename
  /// fails after all, nothing is ever deleted under its new name.
  bool rename_soon(const std::string& from, const std::string& to);
  /// Deletes the entry a built name denotes.
  bool remove(const std::string& name);
  /// Deletes the entry a built name denotes in the background: on a file
  /// system that discards freed blocks a deletion waits for the device, and
  /// the run need not wait with it. The name is gone from the table at once.
  void remove_soon(const std::string& name);
  /// Deletes `names` in the background once the file `fd` and, when
  /// `sync_directory` is set, the directory itself have reached the disk, so
  /// that the caller goes on while the device works. One thread serves the
  /// requests in order; after a failed sync no later request syncs or
  /// deletes anything. The names are gone from the table at once. `fd` must
  /// stay open until settle_syncs has returned.
  void remove_after_sync(int fd, bool sync_directory, std::vector<std::string> names);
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
  void note_added(const std::string& actual);
  void note_removed(const std::string& actual);

  void remove_worker();
  void sync_worker();
  void rename_worker();
  /// Starts the rename thread unless it runs; false when it cannot start.
  bool start_renamer();
  /// The entry `from` denotes, when no entry equal to `to` ignoring case
  /// exists; nullopt with errno EEXIST otherwise.
  std::optional<std::string> rename_source(const std::string& from, const std::string& to);
  /// Waits for every rename asked for; with mutex_ held through `lock`.
  void wait_for_renames(std::unique_lock<std::mutex>& lock, uint64_t count);
  void settle_renames();
  /// The entry a built name denotes, as resolve gives it, once no rename
  /// under way involves it.
  std::string settled_name(const std::string& name);
  void start_removers();  // adds deletion threads as needed; with mutex_ held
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
  };
  std::unordered_map<std::string, Prefetched> prefetched_;
  // Upper-cased name -> actual names, kept sorted.
  std::unordered_map<std::string, std::vector<std::string>> names_;

  // Background deletions.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  struct Removal {
    std::string name;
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
  };
  std::deque<Rename> renames_;
  uint64_t renames_asked_ = 0;
  uint64_t renames_done_ = 0;
  std::unordered_set<std::string> failed_renames_;  // targets never to delete
  std::condition_variable rename_ready_;
  std::condition_variable renames_moved_;
  std::thread renamer_;

  // Background syncs that come before deletions.
  struct SyncRequest {
    int fd;
    bool writeback_only;
    bool sync_directory;
    std::vector<std::string> names;
    uint64_t after_renames = 0;
  };
  std::condition_variable sync_ready_;
  std::condition_variable syncs_idle_;
  std::deque<SyncRequest> syncs_;
  bool sync_busy_ = false;
  size_t syncs_done_ = 0;  // succeeded since the last settle_syncs
  int sync_error_ = 0;
  std::thread syncer_;
};

/// Packs a local time into the stamp format: year-1980, month and day in the
/// high 16 bits, hour, minute and seconds/2 in the low 16 bits. Times before
/// 1980 or after 2107-12-31 23:59:58 give the stamp of those moments.
uint32_t pack_stamp(int64_t unix_seconds);

}  // namespace ombra
