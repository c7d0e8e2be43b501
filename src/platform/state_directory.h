#pragma once
// Where the run keeps its records: a directory of its own that no remote
// system can write. Mailers receive regular files only, so a directory the
// run made inside the inbound (`ombra.d`) is out of their reach; where other
// transports could make directories there, the sysop names one outside it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_roles.h"
#include "platform/file_system.h"

namespace ombra {

/// The name of the inbound's own directory below a state directory the
/// sysop named: the inbound's absolute path with `%` and `/` written as
/// `%25` and `%2F`, so that no two inbounds share one; a path too long for
/// a name is known by `#` and a hash of it, and the path is kept inside.
std::string inbound_key(const std::string& inbound_path);

/// The state directory of one inbound. Its files are named by the run
/// (the records) and opened without following links, through `fs`.
class StateDirectory {
 public:
  explicit StateDirectory(FileSystem& fs = posix_file_system()) : fs_(fs) {}
  ~StateDirectory();
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  /// The state lives in `ombra.d` (or the first of `ombra.d.N` that is
  /// free or usable) inside the inbound `inbound_fd`.
  void use_inbound(int inbound_fd);
  /// The state lives in the directory `path` (relative names taken from
  /// `start_fd`), below a directory of its own for the inbound whose
  /// absolute path is `inbound_path`. `path` is made when missing. False
  /// with errno set when it cannot be had.
  bool use_named(int start_fd, const char* path, const std::string& inbound_path);

  /// Whether use_inbound or use_named chose where the state lives.
  bool chosen() const { return parent_fd_ >= 0; }

  /// Opens every state directory that exists and is usable (a real
  /// directory of the run's user that no one else may enter), so that
  /// recovery reads them all; their count.
  size_t open_existing();
  /// How many were opened, and which is the `i`th.
  size_t existing_count() const { return existing_.size(); }
  int existing_fd(size_t i) const { return existing_[i].fd; }
  /// The names of the regular files in the `i`th existing directory, in
  /// byte order.
  std::vector<std::string> files(size_t i) const;

  /// The directory new records go into, made (mode 0700, its entry synced)
  /// at the first need; -1 with errno set when it cannot be had.
  int ready();
  /// The same, without waiting for the disk: a directory made here has its
  /// entry synced only by sync_entry, which must have succeeded before a
  /// record in it counts for anything.
  int ready_unsynced();
  /// Brings the entry of a directory that ready_unsynced made to the disk
  /// (once; later calls give the first one's outcome, since a failed sync
  /// is never followed by one that counts). True when there is nothing to
  /// sync; false with errno set on failure. Safe from any thread.
  bool sync_entry();

  /// Removes the state directories opened here that are empty (the records
  /// of a run that ended go with it), so that a run that was not cut short
  /// leaves the inbound as it found it.
  void remove_empty();

  /// Operations on the files of the open directory `dir_fd` (ready()'s or
  /// an existing one's). Each is false / -1 with errno set on failure.
  int create_file(int dir_fd, const std::string& name);
  int open_file(int dir_fd, const std::string& name);
  bool read_file(int dir_fd, const std::string& name, std::string* out, uint64_t max_size) const;
  bool remove_file(int dir_fd, const std::string& name);
  bool sync(int dir_fd);
  FileSystem& fs() const { return fs_; }

 private:
  struct Open {
    std::string name;
    int fd = -1;
  };
  /// Opens `name` below parent_fd_ when it is a usable state directory.
  int open_usable(const std::string& name) const;
  std::string candidate(unsigned n) const;
  bool exists_at(int dir_fd, const std::string& name) const;
  void close_all();

  FileSystem& fs_;
  int parent_fd_ = -1;        // the inbound, or the named directory
  bool own_parent_ = false;   // parent_fd_ was opened here
  std::string base_;          // ombra.d, or the inbound's key
  std::string inbound_path_;  // kept inside a directory known by a hash
  std::vector<Open> existing_;
  int ready_fd_ = -1;
  std::string ready_name_;
  std::mutex entry_mutex_;
  bool entry_unsynced_ = false;  // ready_unsynced made a directory whose entry sync_entry has not synced
  int entry_error_ = 0;          // of the failed sync of that entry
};

}  // namespace ombra
