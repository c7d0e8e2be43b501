#pragma once
#include <cstddef>
#include <cstdint>

namespace ombra {

struct Run;

/// A walk's visitor: gets the upper-cased base name of a file (valid during
/// the call) and the file's packed last-write stamp.
using WalkVisitor = void (*)(Run& run, const char* base, uint32_t file_stamp);

/// Visits every regular file of the working directory larger than 60 bytes
/// whose upper-cased name contains `pattern`, with the name cut at its first
/// full stop. Writes "Unable to open directory" to standard output when the
/// directory cannot be read or holds no regular file. With `head_size` set,
/// the facts and first `head_size` bytes of the files to visit are read
/// ahead, several at once, for visitors that read each file's head.
void walk_directory(Run& run, const char* pattern, WalkVisitor visit, size_t head_size = 0);

}  // namespace ombra
