/*
 * Puts a FAT file system over a directory by running outside programs: an image file is made,
 * formatted with mkfs.fat and mounted with fusefat. The directory is recorded only once fusefat
 * has succeeded, so the destructor has nothing to undo after a failed mount.
 */
#include "fat_mount.h"

#include <unistd.h>

#include <vector>

namespace testlib {
namespace {

// The first of `paths` that can be run; empty when none.
std::string program(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return "";
}

}  // namespace

std::string FatMount::mount(const std::string& dir, int megabytes) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to mount FAT through FUSE";
  const std::string fusefat = program({"/usr/bin/fusefat", "/bin/fusefat"});
  const std::string mkfs = program({"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"});
  if (fusefat.empty() || mkfs.empty()) return "fusefat or mkfs.fat is not installed (packages fusefat and dosfstools)";
  const std::string image = scratch_.file("fat.img");
  scratch_.write("fat.img", "");
  // Growing the empty file sets the size of the file system: 32 megabytes become 32 << 20 =
  // 33554432 bytes, which mkfs.fat then finds as the size of its device.
  if (::truncate(image.c_str(), static_cast<off_t>(megabytes) << 20) != 0) return "cannot make the image";
  if (run_program(mkfs, {image}, scratch_.path()).exit_code != 0) return "mkfs.fat failed";
  const RunResult r = run_program(fusefat, {"-o", "rw+", image, dir}, scratch_.path());
  if (r.exit_code != 0) return "fusefat cannot mount here: " + r.err;
  mounted_ = dir;
  return "";
}

FatMount::~FatMount() {
  if (mounted_.empty()) return;
  // Tries each helper that exists until one exits with 0; umount is the last resort.
  for (const char* unmount : {"/bin/fusermount", "/usr/bin/fusermount", "/bin/fusermount3", "/usr/bin/fusermount3"})
    if (::access(unmount, X_OK) == 0 && run_program(unmount, {"-u", mounted_}, scratch_.path()).exit_code == 0) return;
  run_program("/bin/umount", {mounted_}, scratch_.path());
}

}  // namespace testlib
