#pragma once

#include "dir/packet_files.h"

namespace ombra {

class Directory;
class LinePrinter;

/// Takes back what an interrupted unpacking left: when the record of a
/// bundle being unpacked is found and that bundle is still there, the
/// packets the record names are removed, so that unpacking the bundle again
/// repeats nothing; when the bundle is gone, its packets were whole before
/// it was deleted and stay. Runs with and without --unpack.
void recover_unpacking(Directory& dir);

/// Unpacks every ARCmail bundle of the directory into packets, oldest
/// first, each packet under a free name of the working extension. A bundle
/// that cannot be read whole is left as it is; a write that fails stops the
/// unpacking and sets `write_failed`, as no group may start then.
void unpack_bundles(const PacketFiles& files, LinePrinter& out, bool& write_failed);

}  // namespace ombra
