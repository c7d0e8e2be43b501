#pragma once

namespace ombra {

/// How a run of ombra ends: the process's exit status. Plain enumerators, so
/// that the status converts to the `int` that main returns.
enum ExitCode : int {
  /// Completed, or nothing to process.
  kExitSuccess = 0,
  /// Usage shown, an option refused, the directory unusable, or storage for
  /// the area list, the catalogue or the index not had.
  kExitFailure = 1,
  /// Another run holds the directory, or it cannot be locked.
  kExitLocked = 2,
  /// An output packet could not be written; every packet left is whole.
  kExitWriteFailed = 3,
  /// The area list names more areas than the tool can hold.
  kExitTooManyAreas = 254,
  /// Not even the smallest master buffer could be had.
  kExitNoMasterBuffer = 255,
};

/// How a run of ombra-dump ends.
enum DumpExitCode : int {
  /// Every packet well-formed (or the usage asked for).
  kDumpWellFormed = 0,
  /// Damage found in a packet.
  kDumpDamaged = 1,
  /// A usage error, or a file that cannot be read.
  kDumpUnusable = 2,
};

}  // namespace ombra
