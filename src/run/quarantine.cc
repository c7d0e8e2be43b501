#include "run/quarantine.h"

#include <cerrno>

#include "common/crc32.h"
#include "common/file_roles.h"
#include "packet/packet_format.h"
#include "platform/directory.h"
#include "platform/file_ops.h"
#include "run/group_progress.h"

namespace ombra {
namespace {

// Another process may take a free name at any moment; a few more are tried.
constexpr int kQuarantineNameTries = kLastQuarantineSlot + 16;

}  // namespace

bool cut_back(OutputFile& out, uint64_t kept) {
  return out.truncate(kept) && out.truncate(kept + sizeof kPacketTerminator) && out.sync();
}

bool Quarantine::unnamed() const { return open_ && naming_ == QuarantineNaming::kUnnamed; }

bool Quarantine::fail(const std::string& file, int error) {
  failure_ = {false, file, error};
  return false;
}

bool Quarantine::fail_record() {
  failure_ = {true, {}, 0};
  return false;
}

// The first name from `slot` on that no entry holds: BASE.bad, BASE.b00 to
// BASE.b99, then names of eight upper-case hexadecimal digits with the
// extension bad, so that quarantine never runs out of names. `slot` is
// left at that name's (one past the last for a hexadecimal one).
std::string Quarantine::free_name(int& slot) const {
  for (; slot <= kLastQuarantineSlot; ++slot)
    if (!dir_.exists(quarantine_name(base_, slot))) return quarantine_name(base_, slot);
  for (uint32_t n = 0;; ++n) {
    const std::string name = fresh_name(n, kQuarantineExtension);
    if (!dir_.exists(name)) return name;
  }
}

// Where the file system allows, the packet has no name until it is whole on
// the disk; elsewhere it is created at once under the first free name.
bool Quarantine::open() {
  int slot = -1;
  std::string name = free_name(slot);
  int fd = dir_.create_unnamed();
  const bool without_name = fd >= 0;
  if (fd < 0 && errno == EOPNOTSUPP) {
    for (int tries = 0; tries < kQuarantineNameTries; ++tries) {
      name = free_name(slot);
      fd = dir_.create_new(name);
      if (fd >= 0 || errno != EEXIST) break;
      if (slot <= kLastQuarantineSlot) ++slot;
    }
    entry_unsynced_ = true;
    if (fd >= 0 && !announce_quarantine(progress_, name, crc32_update(kCrcStart, header_, kPacketHeaderSize))) {
      dir_.remove(name);
      close_file(dir_.fs(), fd);
      return fail_record();
    }
  }
  if (fd < 0) return fail(name, errno);
  file_.attach(dir_.fs(), fd, nullptr);
  name_ = name;
  slot_ = slot;
  open_ = true;
  naming_ = without_name ? QuarantineNaming::kUnnamed : QuarantineNaming::kNamed;
  debt_ = QuarantineDebt::kNothing;
  if (!file_.write(header_, kPacketHeaderSize)) return fail(name_, file_.error());
  return true;
}

void Quarantine::hold_message(bool keeps_record) {
  if (!open_ || debt_ == QuarantineDebt::kOwed) return;  // owed stays owed
  debt_ = keeps_record ? QuarantineDebt::kOwed : QuarantineDebt::kReading;
}

void Quarantine::source_started() {
  if (debt_ == QuarantineDebt::kReading) debt_ = QuarantineDebt::kNothing;
}

void Quarantine::source_consumed() {
  if (debt_ == QuarantineDebt::kReading) debt_ = QuarantineDebt::kOwed;
}

// Gives the unnamed packet the first free name from the one it was meant
// to have (another process may have taken that one meanwhile).
bool Quarantine::give_name() {
  std::string name;
  for (int slot = slot_, tries = 0; tries < kQuarantineNameTries; ++tries) {
    name = free_name(slot);
    if (!announce_quarantine(progress_, name, crc32_update(kCrcStart, header_, kPacketHeaderSize)))
      return fail_record();
    if (dir_.link_unnamed(file_.fd(), name)) {
      name_ = name;
      slot_ = slot;
      naming_ = QuarantineNaming::kNamed;  // what it owes it still owes
      entry_unsynced_ = true;
      return true;
    }
    if (errno != EEXIST) return fail(name, errno);
    if (slot <= kLastQuarantineSlot) ++slot;
  }
  return fail(name, EEXIST);
}

bool Quarantine::settle(bool group_end) {
  const bool last = group_end || unnamed();
  const uint64_t counted = file_.size();
  const uint32_t counted_crc = file_.checksum().value_or(0);
  if (last && !file_.write(kPacketTerminator, 2)) return fail(name_, file_.error());
  if (!file_.sync()) return fail(name_, file_.error());
  if (unnamed() && !give_name()) return false;
  count_quarantine(progress_, name_, counted, counted_crc);
  naming_ = QuarantineNaming::kNamed;
  debt_ = QuarantineDebt::kNothing;  // all of it is on the disk
  if (!last) return true;
  open_ = false;
  if (!file_.close()) return fail(name_, file_.error());
  return true;
}

// The quarantined messages not on the disk yet come again from their
// sources. An unnamed packet goes without ever having been seen.
void Quarantine::abandon() {
  if (!open_) return;
  if (unnamed()) {
    file_.abandon();
  } else {
    const uint64_t quarantined = file_.synced_size();
    if (quarantined <= kPacketHeaderSize) {
      file_.abandon();
      dir_.remove(name_);
    } else if (cut_back(file_, quarantined)) {
      file_.close();
    } else {
      file_.abandon();
    }
  }
  open_ = false;
}

}  // namespace ombra
