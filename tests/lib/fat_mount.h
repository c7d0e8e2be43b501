#pragma once
// A FAT file system reached through FUSE (fusefat), as a USB disk is
// mounted, over a directory of the tests.
#include <string>

#include "files.h"

namespace testlib {

/// Mounts a fresh FAT image over a directory; unmounted when the object
/// goes (before the directory itself is removed).
class FatMount {
 public:
  FatMount() = default;
  ~FatMount();
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  /// Mounts a FAT image of `megabytes` over `dir`, an empty directory. An
  /// empty string when it is mounted, else why it cannot be here (no
  /// /dev/fuse, fusefat or mkfs.fat missing, the mount refused).
  std::string mount(const std::string& dir, int megabytes = 32);

 private:
  TempDir scratch_;  // holds the image
  std::string mounted_;
};

}  // namespace testlib
