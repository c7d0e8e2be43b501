#pragma once
#include <cstdint>
#include <string>

#include "platform/output_file.h"

namespace ombra {

class Directory;
struct GroupProgress;

/// Cuts a packet back to what last reached the disk and terminates it there.
/// The terminator comes from extending the file, whose new bytes read as
/// zeros: that takes no free space, which a full disk does not have.
bool cut_back(OutputFile& out, uint64_t kept);

/// Where an open quarantine packet stands, on two axes. An unnamed packet
/// has no name until it is whole on the disk; a named one had its name from
/// the start.
enum class QuarantineNaming { kUnnamed, kNamed };
/// What its messages owe the disk: nothing; those of the source being read,
/// owed once that source is consumed; or messages already owed, which must
/// reach the disk before the next deletion of a source.
enum class QuarantineDebt { kNothing, kReading, kOwed };

/// What stopped a step of the quarantine: the progress record's failure,
/// or the file whose creation, write or sync failed and its error.
struct QuarantineFailure {
  bool record = false;
  std::string file;
  int error = 0;
};

/// The group's quarantine packet: the messages other software would refuse
/// go there unchanged, under the first free name of BASE.bad, BASE.b00 to
/// BASE.b99 and then eight hexadecimal digits with the extension bad. Where
/// the file system allows, a packet is created without a name and named
/// once it is whole on the disk, so that no one sees it half written; the
/// group's progress record names it before it takes that name. A step that
/// fails returns false with failure() set, and the caller stops the group.
class Quarantine {
 public:
  /// `base` and `header` are the group's, `progress` its record.
  Quarantine(Directory& dir, const char* base, const unsigned char* header, GroupProgress& progress)
      : dir_(dir), base_(base), header_(header), progress_(progress) {}
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  bool is_open() const { return open_; }
  /// Where the open packet stands.
  QuarantineNaming naming() const { return naming_; }
  QuarantineDebt debt() const { return debt_; }
  /// It holds messages that must reach the disk before a source is deleted.
  bool owed() const { return open_ && debt_ == QuarantineDebt::kOwed; }
  /// A packet took a name whose directory entry the group's next directory
  /// sync is to bring to the disk; entry_synced says that sync was made.
  bool entry_unsynced() const { return entry_unsynced_; }
  void entry_synced() { entry_unsynced_ = false; }
  /// The name it has, or is meant to get.
  const std::string& name() const { return name_; }
  /// The open packet, which the caller writes the messages to.
  OutputFile& file() { return file_; }
  const QuarantineFailure& failure() const { return failure_; }

  /// Starts a packet with the group's header.
  bool open();
  /// The source being read put a message in it; with a progress record,
  /// which may count only what is on the disk under a name, it is owed at once.
  void hold_message(bool keeps_record);
  /// A new source is being read: what the last one put in it is not owed.
  void source_started();
  /// The source being read was consumed: its messages in it are owed.
  void source_consumed();
  /// Puts the packet on the disk and counts it in the record. An unnamed
  /// one is terminated, synced, named and closed: later messages start a
  /// new one. A named one is terminated and closed at the group's end.
  bool settle(bool group_end);
  /// The group stopped: the packet is cut back to what reached the disk, or
  /// goes when nothing of it did (an unnamed one always goes).
  void abandon();

 private:
  bool unnamed() const;
  std::string free_name(int& slot) const;
  bool give_name();
  bool fail(const std::string& file, int error);
  bool fail_record();

  Directory& dir_;
  const char* base_;
  const unsigned char* header_;
  GroupProgress& progress_;
  bool open_ = false;
  QuarantineNaming naming_ = QuarantineNaming::kUnnamed;
  QuarantineDebt debt_ = QuarantineDebt::kNothing;
  bool entry_unsynced_ = false;
  OutputFile file_;
  std::string name_;
  int slot_ = -1;  // of name_: -1 for BASE.bad, NN for BASE.bNN, 100 past them
  QuarantineFailure failure_;
};

}  // namespace ombra
