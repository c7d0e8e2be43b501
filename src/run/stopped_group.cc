#include "run/stopped_group.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/file_roles.h"
#include "common/line_printer.h"
#include "dir/leftovers.h"
#include "dir/recorded_group.h"
#include "packet/packet_format.h"
#include "run/merge_group.h"

namespace ombra {
namespace {

// Whether a recorded name is one of the source of group base `base`.
bool same_base(const std::string& name, const std::string& base) {
  return upper_copy(name.substr(0, name.rfind('.'))) == upper_copy(base);
}

// Cuts BASE.new back to `kept` bytes, terminates it and syncs it; one that
// keeps no message goes. Where its descriptor is gone (a failed close), by
// its name. False when the cut may not have reached the disk.
bool cut_output(Directory& dir, LinePrinter& out, Group& g, uint64_t kept) {
  const std::string name = merged_name(g.base);
  if (kept <= kPacketHeaderSize) {
    g.output.abandon();
    return dir.remove(name);
  }
  if (!g.output.is_open()) return cut_packet(dir, out, name, kept);
  if (cut_back(g.output, kept)) return g.output.close();
  g.output.abandon();
  return false;
}

}  // namespace

StoppedGroup stop_as_recorded(const PacketFiles& files, LinePrinter& out, Group& g, uint32_t* messages_out) {
  if (!keeps_progress(g.progress)) return StoppedGroup::kUnrecorded;
  Directory& dir = files.dir;
  // No deletion may be under way while the sources are looked at. Those of
  // a sync that failed are still there, under their .kll names.
  dir.background().wait_all();
  for (const ConsumedSource& source : g.pending) dir.relist(consumed_name(source.base));
  ProgressRecord& record = *g.progress.record;
  ProgressState state;
  if (!record.durable_state(&state)) return StoppedGroup::kUnrecorded;
  // What no synced entry counts comes again from its sources, which no
  // deletion touched: each deletion waits for an entry that counts it.
  g.quarantine.abandon();
  bool cut = cut_counted_quarantine(dir, out, state);
  const uint64_t kept = std::max<uint64_t>(state.new_size, kPacketHeaderSize);
  *messages_out = messages_counted(g.progress, kept, g.out_synced);
  cut = cut_output(dir, out, g, kept) && cut;

  // The sources with messages in what is kept, as recorded: those wholly
  // in first, while the record vouches for their deletion; those kept whole
  // (not the file recorded, or no room for their replacement) are said
  // when they get their names back.
  std::vector<std::string> repeated;
  uint32_t next = 0;
  auto finish = [&](const RecordedSource& s, ProgressRecord* naming) {
    const SourceOutcome outcome = finish_source(files, naming, s, next);
    if (outcome.finish == SourceFinish::kLeft || outcome.finish == SourceFinish::kNotWritten)
      repeated.push_back(s.name);
  };
  std::vector<const RecordedSource*> partly;
  for (const RecordedSource& s : state.sources) {
    if (s.not_in <= kPacketHeaderSize) continue;  // none of its messages is in: it gets its name back
    if (s.not_in + kMessageHeaderSize > s.size)
      finish(s, &record);
    else
      partly.push_back(&s);
  }
  // A record whose own write or sync failed cannot name a replacement (a
  // sync after a failed one proves nothing). Where the cuts are on the disk
  // it goes instead, before the replacements are made: with no record,
  // nothing cuts BASE.new back, and a crash in between leaves the source
  // whole beside it, repeated, never lost.
  ProgressRecord* naming = &record;
  if (record.error() && cut && !partly.empty()) {
    const std::string name = record_name(g.base);
    FileSystem& fs = dir.fs();
    if (fs.unlink_at(record.dir_fd(), name.c_str(), 0) == 0 && fs.fsync(record.dir_fd()) == 0) naming = nullptr;
  }
  for (const RecordedSource* s : partly) finish(*s, naming);
  auto give_back_source = [&](const std::string& base) {
    const std::string kll = consumed_name(base);
    if (!dir.exists(kll)) return;
    const std::string target = give_back(files, kll, base);
    for (const std::string& name : repeated)
      if (same_base(name, base) && !target.empty()) {
        console_print(out, LineKind::kWarning, "Kept %s as %s: some of its messages are merged already\r\n",
                      kll.c_str(), target.c_str());
        break;
      }
  };
  for (const ConsumedSource& source : g.pending) give_back_source(source.base);
  if (g.reading && g.reading->renamed) give_back_source(g.reading->source.base);
  return cut ? StoppedGroup::kSettled : StoppedGroup::kForRecovery;
}

}  // namespace ombra
