#pragma once

namespace ombra {

class Directory;

/// The packet files of the working directory as the phases that name and
/// rename them see them: where they are and the extension they bear.
struct PacketFiles {
  Directory& dir;
  const char* packet_ext;  // the working extension, upper case, no full stop
};

}  // namespace ombra
