#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "packet/progress_record.h"
#include "platform/directory.h"
#include "platform/output_file.h"

namespace ombra {

class InputFile;

/// A source the group read: its base name, the file as it was read, and
/// where BASE.new stood when its reading began.
struct ConsumedSource {
  std::string base;
  FileIdentity identity;         // device, inode and change time when opened; size as read to the end
  uint64_t output_before = 0;    // size of BASE.new when its reading began
  uint32_t messages_before = 0;  // messages_out then
};

/// A point of BASE.new handed to the background sync: its size then, the
/// messages_out it held, and the sources to delete once it is on the disk.
struct SyncPoint {
  uint64_t size = 0;
  uint32_t messages = 0;
  std::vector<ConsumedSource> sources;
};

/// The group being built.
struct Group {
  char base[9] = {};
  unsigned char master_header[58] = {};
  OutputFile output;
  bool output_whole = false;           // BASE.new is on the disk, terminator and all
  bool dir_synced = false;             // BASE.new's own entry made durable
  uint32_t out_synced = 0;             // messages_out when BASE.new last reached the disk
  uint32_t sources = 0;                // packets read into it
  std::vector<ConsumedSource> pending;  // sources renamed to .kll, not yet handed to a deletion
  ConsumedSource reading;               // the source being read
  bool reading_contributed = false;     // it has messages in the load or the quarantine
  bool reading_renamed = false;         // it took its .kll name before its end was read
  std::deque<SyncPoint> syncing;       // handed to the background sync, not yet settled
  OutputFile quarantine;               // the quarantine packet being filled
  std::string quarantine_name;         // the name it has, or is meant to get
  int quarantine_slot = -1;            // of that name: -1 for BASE.bad, NN for BASE.bNN, 100 past them
  bool quarantine_unnamed = false;     // no name yet: it gets one once whole on the disk
  bool quarantine_owed = false;        // holds messages of a consumed source
  bool source_quarantined = false;     // the source being read put messages in it
  bool failed = false;                 // a write to the group's files failed
  // Exactly once after a crash: what a recovery needs to know of the group.
  std::shared_ptr<ProgressRecord> record;   // the group's progress record, when it has one
  std::vector<CountedPacket> quarantined;   // named quarantine packets, as last counted
  const InputFile* reading_stream = nullptr;  // the source being read, while a flush may come inside it
};

}  // namespace ombra
