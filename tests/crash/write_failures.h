#pragma once
// The write, sync, close and link failures of the merged packet, the
// progress record and quarantine packets that the failure suites inject:
// which call of an undisturbed run's trace fails, with what, and what the
// console then says. The suite of the real binary and the in-process one
// share them.
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "corpus.h"
#include "text.h"

namespace crash {

// Whether the traced call is one that a failure of `op` hits: fsync covers
// fdatasync, create an open that may create its file.
inline bool failed_by(const Call& c, const std::string& op) {
  if (op == "fsync") return c.op == "fsync" || c.op == "fdatasync";
  if (op == "create") return c.op == "open" && c.name2 == "O_CREAT";
  return c.op == op;
}

// The calls `op` makes on the files whose names end in `suffix`, in order.
inline std::vector<Call> calls_on(const std::vector<Call>& calls, const std::string& op, const std::string& suffix) {
  std::vector<Call> out;
  for (const auto& c : calls)
    if (failed_by(c, op) && testlib::ends_with(c.name, suffix)) out.push_back(c);
  return out;
}

// Which of the calls on the target files fails first, found in the trace
// of an undisturbed run; -1 when the run has no such call.
using Pick = std::function<long(const std::vector<Call>& all, const std::vector<Call>& targets)>;

inline long first(const std::vector<Call>&, const std::vector<Call>& t) { return t.empty() ? -1 : 0; }

// The first write of the first group after its first load was written and
// its sources deleted.
// A call on the first merged packet after its first load reached the disk.
// The sync marks that point: deletions run on threads of their own, so their
// place among the calls varies from run to run.
inline long in_second_load(const std::vector<Call>& all, const std::vector<Call>& t) {
  long synced = -1;
  for (const auto& c : all)
    if (c.op == "fsync" && !t.empty() && c.name == t[0].name) {
      synced = c.number;
      break;
    }
  if (synced < 0) return -1;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].number > synced && t[i].name == t[0].name) return static_cast<long>(i);
  return -1;
}

inline long in_later_group(const std::vector<Call>&, const std::vector<Call>& t) {
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].name != t[0].name) return static_cast<long>(i);
  return -1;
}

// The sync that ends the first group.
inline long closing_sync(const std::vector<Call>&, const std::vector<Call>& t) {
  long last = -1;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].name == t[0].name) last = static_cast<long>(i);
  return last;
}

// The name the console gives the file of a failing call: an unnamed file
// goes by the name that the undisturbed run gave it next.
inline std::string shown_name(const std::vector<Call>& all, const Call& failing) {
  if (failing.name != crash::kUnnamed) return failing.name;
  if (failing.op == "link") return failing.name2;
  for (const auto& c : all)
    if (c.number > failing.number && c.op == "link" && c.name == crash::kUnnamed) return c.name2;
  return "";
}

struct FailureCase {
  const char* what;
  const char* op;      // write, fsync, close or link
  const char* suffix;  // of the files that fail
  Pick pick;
  const char* error;
  const char* mode;            // "always": even a write after cutting the file back fails;
                               // "once": a sync fails once, the data written since the last one gone
  const char* reason;          // as the console names it
  bool named_at_once = false;  // the file system cannot make unnamed files
  // A second failure from the start: with ".PKT", no room for the packet
  // that holds the rest of a source partly merged, which is then kept
  // whole, its merged messages to come twice.
  const char* also = "";
  // The call is counted on the first of the target files alone: the next
  // group's record is written while the last entry of the first one waits
  // for the sync thread.
  bool on_one_file = false;
};

inline const FailureCase kFailureCases[] = {
    {"disk full at the first write of a merged packet", "write", ".new", first, "ENOSPC", "",
     "No space left on device"},
    {"disk full in the second load of a group", "write", ".new", in_second_load, "ENOSPC", "",
     "No space left on device"},
    {"disk full in a later group", "write", ".new", in_later_group, "ENOSPC", "", "No space left on device"},
    {"quota exceeded in the second load of a group", "write", ".new", in_second_load, "EDQUOT", "",
     "Disk quota exceeded"},
    {"disk full for good in the second load", "write", ".new", in_second_load, "ENOSPC", "always",
     "No space left on device"},
    {"disk full for good in the second load, no room for the rest of a source", "write", ".new", in_second_load,
     "ENOSPC", "always", "No space left on device", false, "write:1:ENOSPC:.PKT:always"},
    {"failed sync of the first load", "fsync", ".new", first, "EIO", "", "Input/output error"},
    {"failed sync at the end of a group", "fsync", ".new", closing_sync, "EIO", "", "Input/output error"},
    {"sync of the first load failed once", "fsync", ".new", first, "EIO", "once", "Input/output error"},
    {"sync at the end of a group failed once", "fsync", ".new", closing_sync, "EIO", "once", "Input/output error"},
    {"disk full at the record's first entry", "write", ".jnl", first, "ENOSPC", "", "No space left on device"},
    {"disk full at a later entry of the record", "write", ".jnl", in_second_load, "ENOSPC", "",
     "No space left on device"},
    {"failed sync of the record", "fsync", ".jnl", first, "EIO", "", "Input/output error"},
    {"sync of the record failed once", "fsync", ".jnl", in_second_load, "EIO", "once", "Input/output error"},
    // Found after the group ended: its record goes before its last sources.
    {"disk full at the record's closing entry", "write", ".jnl", closing_sync, "ENOSPC", "once",
     "No space left on device", false, "", true},
    {"sync of the record's closing entry failed once", "fsync", ".jnl", closing_sync, "EIO", "once",
     "Input/output error", false, "", true},
    {"no room to create the record", "create", ".jnl", first, "ENOSPC", "", "No space left on device"},
    {"failed close of a merged packet", "close", ".new", first, "EIO", "", "Input/output error"},
    {"disk full at the first write of a quarantine packet", "write", "<unnamed>", first, "ENOSPC", "",
     "No space left on device"},
    {"disk full in the second quarantine packet of a group", "write", "<unnamed>", in_second_load, "ENOSPC", "",
     "No space left on device"},
    {"failed sync of a quarantine packet", "fsync", "<unnamed>", first, "EIO", "", "Input/output error"},
    {"no room to name a quarantine packet", "link", "<unnamed>", first, "ENOSPC", "", "No space left on device"},
    {"disk full at the first write of a quarantine packet named at once", "write", ".bad", first, "ENOSPC", "",
     "No space left on device", true},
};

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

/// The failing call a case picks from the trace `calls`: its number among
/// the calls `c.op` makes on the files whose names end in `suffix`; `nth`
/// is 0 when the spool gives no such call.
struct PickedCall {
  long nth = 0;
  std::string suffix;
};

inline PickedCall pick_call(const FailureCase& c, const std::vector<Call>& calls) {
  std::vector<Call> targets = calls_on(calls, c.op, c.suffix);
  PickedCall picked{0, c.suffix};
  if (c.on_one_file && !targets.empty()) {
    picked.suffix = targets[0].name;
    targets = calls_on(calls, c.op, picked.suffix);
  }
  const long index = c.pick(calls, targets);
  if (index >= 0) picked.nth = index + 1;
  return picked;
}

// Whether a source partly merged had to be kept whole: no room for the rest.
inline bool keeps_a_source_whole(const FailureCase& c) { return *c.also != 0; }

/// The error a case names ("ENOSPC", say).
inline int errno_named(const std::string& name) {
  for (int e : {ENOSPC, EIO, EDQUOT, EPERM, EINVAL, EACCES, EEXIST, ENOENT, EROFS})
    if (name == strerrorname_np(e)) return e;
  return 0;
}

}  // namespace crash
