#pragma once

namespace ombra {

struct Run;

/// Brings the files an interrupted run left behind back into this run:
/// every BASE.kll, and every BASE.new of more than 60 bytes, is renamed to
/// BASE.<ext>, or to a free eight-hex-digit name when that is taken.
void recover_leftovers(Run& run);

/// Gives every file of the working extension whose name equals another's
/// ignoring case, all but the first in byte order, a free name of its own.
void resolve_name_clashes(Run& run);

}  // namespace ombra
