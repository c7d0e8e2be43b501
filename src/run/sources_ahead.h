#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "dir/catalogue_entry.h"
#include "platform/directory.h"
#include "platform/entry_types.h"
#include "platform/read_ahead.h"

namespace ombra {

/// The next sources of a group, opened before their turn so that a thread
/// reads their first bytes while the run works on the sources before them.
/// Every open and close stays on the calling thread, in catalogue order;
/// the reading thread only reads. A source opened ahead is used only while
/// its name still denotes the file opened, at the size and last-write time
/// it had then (the run may have moved or deleted the name meanwhile, a
/// writer appended to the file): otherwise it is closed and opened anew, as
/// it would have been without the reading ahead. Without a reading thread
/// nothing is opened ahead.
class SourcesAhead {
 public:
  SourcesAhead(Directory& dir, ReadAhead* reader) : dir_(dir), reader_(reader) {}
  /// Closes what was opened ahead and never taken.
  ~SourcesAhead();
  SourcesAhead(const SourcesAhead&) = delete;
  SourcesAhead& operator=(const SourcesAhead&) = delete;

  /// A source taken: its descriptor, its identity when it was opened, and
  /// the bytes read ahead of it (null when none were), valid until
  /// give_back.
  struct Opened {
    int fd = -1;
    const StagedBytes* staged = nullptr;
    int slot = -1;
  };
  /// Opens the source `entry`, named `packet`, as Directory::open_read
  /// does: from what was opened ahead when the name still denotes that
  /// file, else now. `identity` gets the file's identity as it was opened.
  /// A descriptor of -1 (errno set) when it cannot be opened.
  Opened open(const CatalogueEntry& entry, const std::string& packet, FileIdentity* identity);
  /// The caller is done with the bytes read ahead of `opened` (its
  /// descriptor stays the caller's).
  void give_back(const Opened& opened);
  /// Opens ahead the live entries that follow `entry` in `table` with
  /// `signature`, of the working extension `ext`, as many as the reading
  /// thread takes, a batch at a time; none while the sources are small
  /// (`size`, that of `entry`'s file, below kWorthReadingAhead): the
  /// thread would spend more in waking and waiting than it saves.
  void open_next(const DirectoryTable& table, const CatalogueEntry& entry, uint32_t signature, const char* ext,
                 uint64_t size);

  static constexpr uint64_t kWorthReadingAhead = 16 * 1024;

 private:
  struct Ahead {
    const CatalogueEntry* entry;
    int fd;
    FileIdentity identity;
    int slot;
  };
  /// Gives back the slot of `ahead` and closes its descriptor.
  void drop(const Ahead& ahead);

  Directory& dir_;
  ReadAhead* reader_;
  std::deque<Ahead> ahead_;               // in catalogue order
  const CatalogueEntry* next_ = nullptr;  // the first entry not yet looked at for opening ahead
};

}  // namespace ombra
