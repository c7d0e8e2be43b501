#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/background.h"
#include "platform/entry_types.h"
#include "platform/file_system.h"
#include "platform/name_table.h"
#include "platform/output_file.h"

namespace ombra {

/// The working directory. Every name the tool builds goes through here and is
/// resolved without regard to ASCII letter case, from a table of the
/// directory's names that the first lookup or walk fills from a listing (list
/// refreshes it) and that the tool's own creations, renames and deletions
/// keep up to date, so that the run lists the directory once. Files are opened without
/// following symbolic links; renames never replace an existing entry. The
/// renames, deletions and syncs it hands to its Background are asked for
/// here, so that the table changes at once; every wait for them is
/// background()'s, and every operation here that needs them done waits.
/// Every system call on the directory and its files goes through fs().
class Directory {
 public:
  explicit Directory(FileSystem& fs = posix_file_system()) : fs_(fs), background_(fs) {}
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  /// Opens `path` as the working directory and tries a read of it; false
  /// with errno set when it cannot be opened or read.
  bool open(const char* path);
  int fd() const { return fd_; }
  /// What the directory and whatever works on its files call the system
  /// through.
  FileSystem& fs() const { return fs_; }
  /// Keeps `fd` (the run's lock) open until the directory goes.
  void hold_lock(int fd) { lock_fd_ = fd; }

  /// Lists every entry (dot entries excepted) and refreshes the name table.
  /// False with errno set when the directory cannot be read.
  bool list(std::vector<DirListing>& out);
  /// Lists the directory into the name table unless a listing succeeded
  /// already; false when it cannot be read.
  bool ensure_listed() const;

  /// The entries as the name table knows them, in the order of the listing,
  /// those the run made since after them. A walk takes listing_end() first
  /// and calls next_listed until it is false: entries added meanwhile are
  /// not reached, entries removed meanwhile are passed over. The name handed
  /// out is valid until the directory next changes.
  NameTable::Position listing_end() const {
    ensure_listed();
    return names_.end();
  }
  bool next_listed(NameTable::Position& at, NameTable::Position end, NameTable::Entry* out) const {
    return names_.next(at, end, out);
  }
  /// The entries of the name table whose names `keep` accepts, in listing
  /// order: the listing of the entries a phase looks at, without reading
  /// the directory again.
  template <class Keep>
  std::vector<DirListing> listed_where(Keep&& keep) const {
    ensure_listed();
    std::vector<DirListing> kept;
    NameTable::Entry e;
    for (NameTable::Position at = 0, end = names_.end(); names_.next(at, end, &e);)
      if (keep(e.name)) kept.push_back(DirListing{std::string(e.name), e.regular});
    return kept;
  }
  /// Whether any entry is a regular file.
  bool any_regular() const { return ensure_listed() && names_.regular_count() > 0; }
  /// Gives back the room of entries gone since the listing, between walks
  /// (positions taken before are then no longer valid).
  void compact_listing() {
    if (names_.worth_compacting()) names_.compact();
  }
  /// Size and stamp of a regular file named exactly `name`; false when it is
  /// missing or not a regular file.
  bool facts(const std::string& name, FileFacts* out);

  /// The directory entry that a built name denotes: the entry spelled exactly
  /// so, else the lowest in byte order of those equal ignoring case.
  std::optional<std::string> resolve(const std::string& name) const;
  bool exists(const std::string& name) const { return resolve(name).has_value(); }
  /// How many entries have a name equal to `name` ignoring case, and which
  /// (in byte order).
  size_t spelling_count(std::string_view name) const;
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
  /// Deletes `others`, names of the same file as `name` (hard links), each
  /// while it is still the file `file`, once `name` is seen to be that file
  /// after the renames under way: the file then stays under `name` alone.
  /// How many went.
  size_t remove_other_names(const std::string& name, const FileIdentity& file, const std::vector<std::string>& others);
  /// Deletes the entry a built name denotes in the background: on a file
  /// system that discards freed blocks a deletion waits for the device, and
  /// the run need not wait with it. The name is gone from the table at once.
  void remove_soon(Background::Doomed doomed);
  /// Deletes `name`, a file of the open directory `dir_fd` that is not this
  /// one (the records of the state directory), in the background beside the
  /// deletions of this one's entries; a name with a `/` is never passed on.
  void remove_elsewhere_soon(int dir_fd, const std::string& name);
  /// Deletes `names` in the background once `file`, as handed over so far
  /// (its writes made, where a thread of its own writes it), and, when
  /// `sync_directory` is set, the directory reached the disk and `steps`
  /// succeeded, as Background::remove_after_sync tells; remove_after_steps
  /// does so without a sync, as Background::remove_after_steps tells. The
  /// names are gone from the table at once. `file` must stay open until
  /// background().wait_syncs() has returned.
  void remove_after_sync(const OutputFile& file, bool sync_directory, std::vector<Background::Doomed> names,
                         Background::SyncSteps steps = {});
  /// The same for a file `fd` whose bytes are with the system already.
  void remove_after_sync(int fd, bool sync_directory, std::vector<Background::Doomed> names,
                         Background::SyncSteps steps = {});
  void remove_after_steps(std::vector<Background::Doomed> names, Background::SyncSteps steps);
  /// Asks for `file`, as handed over, to start for the disk without
  /// waiting (a hint): from the thread that writes it, else from the
  /// background sync's, in order with its requests.
  void start_writeback(const OutputFile& file);
  /// The first background rename that failed and was not reported yet.
  std::optional<FailedRename> failed_rename();
  /// Waits for every deletion, then hands out the names (as the table now
  /// has them again) that were not deleted because they no longer denoted
  /// the file expected, at the size expected.
  std::vector<std::string> changed_files();
  /// Lists again the entry `name`, which the table let go when it was handed
  /// to a deletion that was never made (its sync failed), where it is still
  /// a regular file; true when the table lists it. Only once the background
  /// work is done.
  bool relist(const std::string& name);
  /// Makes the directory's entries durable.
  bool sync();
  /// Makes the directory's entries as they are now durable in the
  /// background, before any deletion asked for later, after `steps.before`
  /// (see Background::sync_directory_soon), and with `fd` that file too.
  void sync_soon(Background::SyncSteps steps = {}, int fd = -1) {
    background_.sync_directory_soon(std::move(steps), fd);
  }

  /// The work this directory does in the background, and the waits for it.
  Background& background() { return background_; }

 private:
  /// Whether a first batch of entries can be read; errno set when not.
  bool readable() const;
  /// Reads the directory into the name table, handing each entry to `out`
  /// when given.
  bool read_listing(std::vector<DirListing>* out) const;
  void note_added(const std::string& actual);
  void note_removed(const std::string& actual);
  void note_renamed(const std::string& from, const std::string& to);
  /// The entry `from` denotes, when no entry equal to `to` ignoring case
  /// exists; nullopt with errno EEXIST otherwise.
  std::optional<std::string> rename_source(const std::string& from, const std::string& to);
  /// The entry a built name denotes, as resolve gives it, once no rename
  /// under way involves it.
  std::string resolve_after_renames(const std::string& name);
  /// The entries `names` denote, gone from the table, for a request to the
  /// background.
  std::vector<Background::Doomed> take_out(std::vector<Background::Doomed> names);
  /// The same for one request; false, with nothing taken, when its name is
  /// not listed.
  bool take_out(Background::Doomed& doomed);

  FileSystem& fs_;
  int fd_ = -1;
  int lock_fd_ = -1;
  Prefetch prefetched_;
  // The actual names, found without regard to ASCII case: what the
  // directory holds, read at the first need.
  mutable NameTable names_;
  mutable bool listed_ = false;
  Background background_;
};

}  // namespace ombra
