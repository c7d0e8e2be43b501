#pragma once

#include <cstdint>

#include "dir/packet_files.h"

namespace ombra {

class Directory;
class LinePrinter;
class StateDirectory;

/// Takes back what an interrupted unpacking left: when the record of a
/// bundle being unpacked is found and that bundle is still there, the
/// packets the record names are removed, so that unpacking the bundle again
/// repeats nothing; when the bundle is gone, its packets were whole before
/// it was deleted and stay. The records are read from every state directory
/// of `state`, never from the inbound's own files. Runs with and without
/// --unpack.
/// False when the inbound could not be synced after recorded packets were
/// taken back (errno set): that record stays for the next run.
bool recover_unpacking(Directory& dir, StateDirectory& state);

/// Why the unpacking stopped before its end.
enum class UnpackStop {
  kNone,    // it did not
  kNoRoom,  // no room or no inode was left: the groups may still start
  kFailed,  // another write failure: no group may start
};

/// Unpacks every ARCmail bundle of the directory into packets, oldest
/// first, each packet under a free name of the working extension. A bundle
/// that cannot be read whole is left as it is; a write that fails stops the
/// unpacking, and `stop` says why. A bundle still being written (another
/// process holds it open for writing, or it changed less than ten minutes
/// before `started_at`, wall-clock seconds, and does not end where its
/// format says an archive ends) waits for a later run. The record of the
/// bundles being unpacked goes into the state directory of `state`.
void unpack_bundles(const PacketFiles& files, StateDirectory& state, LinePrinter& out, UnpackStop& stop,
                    int64_t started_at);

}  // namespace ombra
