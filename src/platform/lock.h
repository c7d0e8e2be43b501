#pragma once

namespace ombra {

class Directory;

enum class LockResult { kLocked, kBusy, kFailed };

/// Takes the exclusive lock that keeps a second run out of the directory:
/// flock on the directory itself, or on "ombra.lck" in it where the file
/// system refuses to lock a directory. The lock lives as long as `dir`.
LockResult lock_directory(Directory& dir);

}  // namespace ombra
