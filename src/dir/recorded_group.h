#pragma once
#include <cstdint>
#include <string>

#include "dir/packet_files.h"
#include "packet/progress_record.h"
#include "platform/file_identity.h"

namespace ombra {

class Directory;
class LinePrinter;

// The files of a group as its progress record counts them, brought back to
// what the record says: by a recovery after a crash, and by a run whose
// group stopped on a failed write.

/// A file a built name denotes, as it is now: the name it bears in the
/// directory (its case may differ) and its identity.
struct FoundFile {
  std::string name;
  FileIdentity identity;
};
/// Looks the built `name` up among the directory's entries; false when
/// none bears it or it cannot be identified.
bool find_file(Directory& dir, const std::string& name, FoundFile* out);

/// Whether the file a built name denotes begins with `size` bytes whose
/// CRC-32 is `crc`: the same bytes under the recorded name are the file the
/// record speaks of, wherever the file system put them.
bool begins_with(Directory& dir, const std::string& name, uint64_t size, uint32_t crc);

/// Cuts a packet back to `size` bytes, terminates it there and syncs it;
/// one that keeps no message goes. A failure is reported ("Error writing")
/// and false returned: the packet may then be longer, which repeats
/// messages but loses none.
bool cut_packet(Directory& dir, LinePrinter& out, const std::string& name, uint64_t size);

/// Cuts each quarantine packet `state` counts back to its counted size,
/// where it begins with the counted bytes; false when a cut failed.
bool cut_counted_quarantine(Directory& dir, LinePrinter& out, const ProgressState& state);

/// What became of a recorded source.
enum class SourceFinish {
  kGone,        // under neither name: deleted already
  kRemoved,     // all its messages were in: deleted
  kReplaced,    // partly in: the rest of its messages are in a packet of their own, and it went
  kLeft,        // not the file recorded, or its replacement could not be named: left as it is
  kNotWritten,  // its replacement could not be written (`error`): left as it is
};
struct SourceOutcome {
  SourceFinish finish = SourceFinish::kGone;
  std::string replacement;  // the packet that holds, or was to hold, the rest
  int error = 0;
};

/// Finishes the source `s` that a record whose counted packets match the
/// files counts: looked for under its recorded name and under the one the
/// run was to give it, it goes when all its messages are in, and is
/// replaced by a packet of its header and the rest of its messages when
/// some are; `record` names the replacement before it is written, so that
/// a recovery cut short finds it (null where the record is gone: a crash
/// then leaves the source whole beside the merged packet, its messages to
/// come twice, none lost). `next` is where free names are looked for.
SourceOutcome finish_source(const PacketFiles& files, ProgressRecord* record, const RecordedSource& s, uint32_t& next);

}  // namespace ombra
