#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dir/packet_files.h"

namespace ombra {

class LinePrinter;
class StateDirectory;

/// Brings the files an interrupted run left behind back into this run:
/// first what the progress records of `state` account for; then every BASE.kll and
/// BASE.new that is a packet (more than 60 bytes, type 2) is renamed to
/// BASE.<ext>, or to a free eight-hex-digit name when that is taken. Other
/// files of those names belong to other software. The names given are
/// added to `recovered`. When the progress records' recovery reports a
/// write it could not make, the leftovers keep their names for the next
/// run.
void recover_leftovers(const PacketFiles& files, StateDirectory& state, LinePrinter& out,
                       std::vector<std::string>& recovered);

/// Gives the file `from` of group base `base` a packet name back: BASE.<ext>,
/// or a free name of eight upper-case hexadecimal digits with the working
/// extension when that is taken (another process may take one at any
/// moment). The new name, or an empty one when the rename failed.
std::string give_back(const PacketFiles& files, const std::string& from, const std::string& base);

/// A name of eight upper-case hexadecimal digits with the working extension
/// that no entry holds, ignoring case, trying numbers from `next` on; `next`
/// is left past the one taken.
std::string free_packet_name(const PacketFiles& files, uint32_t& next);

/// Gives every file of the working extension whose name equals another's
/// ignoring case, all but the first in byte order, a free name of its own.
void resolve_name_clashes(const PacketFiles& files, LinePrinter& out);

}  // namespace ombra
