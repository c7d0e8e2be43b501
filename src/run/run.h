#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "areas/area_list.h"
#include "dir/dir_entry.h"
#include "packet/index.h"
#include "packet/ordering.h"
#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/directory.h"
#include "platform/log_file.h"
#include "platform/output_file.h"
#include "run/exit_code.h"
#include "platform/working_directory.h"
#include "run/marked_text.h"

namespace ombra {

/// What the run gets from the system. Tests put fakes here.
struct Platform {
  Console& console;
  Clock& clock;
  Allocator& allocator;
  Directory& dir;
};

inline constexpr uint32_t kMaxArgs = 50;

/// The stored arguments and what the options made of them.
struct CommandLine {
  const char* arg_table[kMaxArgs] = {};
  uint32_t arg_count = 0;
  char arg_copy[128] = {};   // upper-cased copy of the argument examined last
  char packet_ext[80] = {};  // working extension, upper case, no full stop
  bool is_directory[kMaxArgs] = {};  // the argument names an existing directory
  const char* directory = nullptr;   // the directory to work in; null: the current one
  const char* area_list = nullptr;   // the area list named; null: AREAS.BBS of the directory
  const char* log_path = nullptr;    // the log to append to; null: none
  bool quiet = false;                // the console shows only the lines that report a problem
  bool unpack = false;               // bundles are unpacked before the catalogue is built
  StartDirectory start_dir;          // where the names given are taken from
};

/// Where the run's messages go besides the console: under --quiet the
/// console keeps only the lines that report a problem, and the log keeps
/// those and the run's events, one whole line each, never a redraw.
struct Report {
  LogFile log;
  std::string source;       // the packet being read, for lines that do not name it
  MarkedText line;          // the console line so far, for the quiet console and the log
  int line_kind = 0;        // what that line is to them (see console_print.cc)
  bool pending_cr = false;  // the last text ended in CR: a redraw unless LF follows
};

/// Run-wide counters and the millisecond reference.
struct Counters {
  uint32_t start_ms = 0;
  // Wall-clock seconds when the run started; far ahead until set, so that
  // no file counts as just written.
  int64_t started_at = INT64_MAX / 2;
  uint32_t messages_in = 0;
  uint32_t messages_out = 0;
};

/// The storage of the merge, obtained once before the first group.
struct Buffers {
  unsigned char* master_buffer = nullptr;
  uint32_t master_size = 0;
  int32_t buffer_limit = 0;
  unsigned char* read_buffer = nullptr;   // may be absent
  unsigned char* write_buffer = nullptr;  // may be absent
};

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
};

/// Everything one run works with.
struct Run {
  explicit Run(Platform p) : platform(p) {}
  Platform platform;
  CommandLine cmd;
  Counters counters;
  AreaList areas;
  DirectoryTable catalogue;
  Buffers buffers;
  MessageIndex index;
  SortSpace sort_space;
  Group group;
  Report report;
  bool write_failed = false;          // no further group starts; the run ends with kExitWriteFailed
  ExitCode exit_code = kExitSuccess;  // set by a phase that ends the run early
  bool create_failed = false;         // a group's BASE.new could not be created; the run ends with kExitWriteFailed
  std::vector<std::string> made_new;  // bases of the BASE.new files this run created, not yet installed
  std::vector<std::string> set_aside;  // packets kept or skipped: changed or still being written
  std::vector<std::string> recovered;  // names the leftovers of an interrupted run were given
};

/// Writes one formatted message to the console. Text inserted by %s and %c
/// comes from outside: its control bytes are shown as glyphs. A line that
/// reports a problem also goes to the log, and is all that the console
/// shows under --quiet.
void console_print(Run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Like console_print for a line that the quiet console and the log get in
/// another form (see report_unattended): it reaches neither.
void console_print_attended(Run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// One whole line that reports a problem, for the quiet console and the log
/// only: the form of a problem that the console shows otherwise (progress
/// redraws, a line that leaves out its file).
void report_unattended(Run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// One line for the log only (the run's start, its groups, its end).
void log_print(Run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Milliseconds since the run started, modulo 2^32.
uint32_t elapsed_ms(Run& run);

}  // namespace ombra
