#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_roles.h"
#include "platform/directory.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "run/group_progress.h"
#include "run/quarantine.h"
#include "run/sources_ahead.h"

namespace ombra {

/// A source the group read: its base name, the file as it was read, and
/// where BASE.new stood when its reading began.
struct ConsumedSource {
  std::string base;
  FileIdentity identity;         // device, inode and change time when opened; size as read to the end
  std::optional<uint32_t> crc;   // CRC-32 register of its bytes as read, 0 to its size
  uint64_t output_before = 0;    // size of BASE.new when its reading began
  uint32_t messages_before = 0;  // messages_out then
};

/// The deletion of a consumed source: its .kll name, while it is still the
/// file read.
inline Background::Doomed doomed_source(const ConsumedSource& source) {
  return Background::Doomed(consumed_name(source.base), source.identity);
}

/// The source the group is reading, from the check of its header to its
/// end: made for each source, and gone with its reading.
struct SourceReading {
  ConsumedSource source;
  std::string packet;           // its name as opened, of the working extension
  InputFile* stream = nullptr;  // the open source, read from after its header
  bool contributed = false;     // it has messages in the load or the quarantine
  bool renamed = false;         // it took its .kll name before its end was read
};

/// What stopped a group: the file whose write or sync failed and its error
/// (EIO when 0), or a consumed source that could not take its .kll name.
/// `background` says the failure came from the background work, where a
/// failed rename explains it; `unrenamed` is a source the caller found
/// unrenamed itself, and `rename_error` why. A group `withdrawn` did not
/// fail itself: the one before it failed as it ended, and this one stops
/// without a word of its own.
struct GroupFailure {
  std::string file;
  int error = 0;
  bool background = false;
  std::optional<ConsumedSource> unrenamed;
  int rename_error = 0;
  bool withdrawn = false;

  /// A write, sync or read of `file` that failed with `error`.
  static GroupFailure write(std::string file, int error) { return {std::move(file), error, false, {}, 0}; }
  /// The background work on `file` failed with `error`; a failed rename of
  /// a consumed source it waited for, when there is one, says why.
  static GroupFailure background_work(std::string file, int error) { return {std::move(file), error, true, {}, 0}; }
  /// `source` could not take its .kll name (`rename_error`); `file` is the
  /// group's merged packet.
  static GroupFailure not_renamed(std::string file, const ConsumedSource& source, int rename_error) {
    return {std::move(file), 0, true, source, rename_error};
  }
  /// The group read while the one before it ended, whose end failed.
  static GroupFailure withdrawal(std::string file) { return {std::move(file), 0, true, {}, 0, true}; }
};

/// A point of BASE.new handed to the background sync: its size then, the
/// messages_out it held, and the sources to delete once it is on the disk.
struct SyncPoint {
  uint64_t size = 0;
  uint32_t messages = 0;
  std::vector<ConsumedSource> sources;
};

/// The group being merged: made fresh for each group once its BASE.new is
/// created, and handed to each step of its merge.
struct Group {
  /// `base` and `header` are those of the group's oldest packet, `new_fd`
  /// its BASE.new (written through `write_buffer`, which may be absent),
  /// `messages_out` the run's count of messages written so far.
  Group(Directory& dir, const char* group_base, const unsigned char* header, int new_fd, unsigned char* write_buffer,
        uint32_t messages_out)
      : out_synced(messages_out), quarantine(dir, base, master_header, progress) {
    std::snprintf(base, sizeof base, "%s", group_base);
    std::memcpy(master_header, header, sizeof master_header);
    output.attach(dir.fs(), new_fd, write_buffer);
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  char base[9] = {};
  unsigned char master_header[58] = {};
  OutputFile output;
  bool output_whole = false;            // BASE.new is on the disk, terminator and all
  bool dir_synced = false;              // the directory entry of BASE.new made durable
  uint32_t out_synced = 0;              // messages_out when BASE.new last reached the disk
  uint32_t sources = 0;                 // packets read into it
  std::vector<ConsumedSource> pending;  // sources renamed to .kll, not yet handed to a deletion
  SourceReading* reading = nullptr;     // the source being read, while a flush may come inside it
  std::deque<SyncPoint> syncing;        // handed to the background sync, not yet settled
  uint64_t closing_mark = 0;            // the background's sync mark of its closing sync
  std::optional<SyncPoint> unconfirmed;  // BASE.new as synced before a sync whose quarantine failed
  bool failed = false;                  // a write to the group's files failed: the group stopped
  GroupProgress progress;               // what its progress record needs
  Quarantine quarantine;                // the quarantine packet being filled
  SourcesAhead* ahead = nullptr;        // its next sources, opened and read ahead

  /// The directory entries of BASE.new and the quarantine packet are on the
  /// disk; note_entries_synced says a directory sync just brought them there.
  bool entries_synced() const { return dir_synced && !quarantine.entry_unsynced(); }
  void note_entries_synced() {
    dir_synced = true;
    quarantine.entry_synced();
  }
};

}  // namespace ombra
