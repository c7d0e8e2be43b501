#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/entry_types.h"

namespace ombra {

class Directory;
class LinePrinter;

/// A walk's visitor: gets the upper-cased base name of a file (valid during
/// the call) and what the walk learnt of it (its packed last-write stamp,
/// its inode and its number of names among them).
using WalkVisitor = std::function<void(const char* base, const FileFacts& facts)>;

/// What a visitor that takes only so many files tells its walk, so that no
/// more is read than it can take.
struct WalkBound {
  /// How many more files the visitor can take; the walk ends at 0.
  std::function<size_t()> room;
  /// True for a base name the visitor passes over unread; such a file is
  /// neither looked at nor read ahead.
  std::function<bool(const char* base)> passed_over;
};

/// Visits every regular file of the working directory `dir` larger than 60
/// bytes whose upper-cased name contains `pattern`, with the name cut at its
/// first full stop. Writes "Unable to open directory" to standard output
/// through `out` when the directory holds no regular file. With
/// `head_size` set, the facts and first `head_size` bytes of the
/// files to visit are read ahead, several at once, for visitors that read
/// each file's head; with a bound, only as many at a time as the visitor has
/// room for. False, with errno set, when the directory cannot be read: the
/// caller ends the run (its "Unable to open directory" included).
bool walk_directory(Directory& dir, const char* pattern, LinePrinter& out, const WalkVisitor& visit,
                    size_t head_size = 0, const WalkBound* bound = nullptr);

}  // namespace ombra
