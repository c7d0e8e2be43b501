#pragma once
// The write, sync and link failures that the unpack failure suites inject
// while bundles are unpacked, and the file each failing call is on. The
// suite of the real binary and the in-process one share them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/file_roles.h"
#include "corpus.h"

namespace crash {

// How the packets are made durable: one sync of the file system for a
// batch (the bundles unpacked at once, so the failing packet is any of
// them), or each packet synced, named when whole or, without unnamed
// files, from the start.
enum class Way { kWhole, kEach, kEachNamedAtOnce };

struct UnpackFailureCase {
  const char* what;
  Way way;
  const char* op;
  const char* suffix;  // of the file whose call fails
  size_t nth;          // which such call of the unpacking fails, from 1
  const char* error;
  const char* reason;
  const char* mode = "";  // of the failure: "once" for a failed write-back told once
};

inline const UnpackFailureCase kUnpackFailureCases[] = {
    {"disk full in a packet", Way::kWhole, "write", ".PKT", 5, "ENOSPC", "No space left on device"},
    {"no inode for a packet", Way::kWhole, "create", ".PKT", 9, "ENOSPC", "No space left on device"},
    // The first sync of the file system is the run's test that it works.
    {"failed sync of the file system", Way::kWhole, "syncfs", ".", 2, "EIO", "Input/output error"},
    {"failed write-back told once", Way::kWhole, "syncfs", ".", 2, "EIO", "Input/output error", "once"},
    {"disk full in the record", Way::kWhole, "write", ".jnl", 1, "ENOSPC", "No space left on device"},
    {"disk full in the first packet", Way::kEach, "write", "<unnamed>", 1, "ENOSPC", "No space left on device"},
    {"disk full in the second bundle", Way::kEach, "write", "<unnamed>", 6, "ENOSPC", "No space left on device"},
    {"failed sync of the last packet", Way::kEach, "fsync", "<unnamed>", 19, "EIO", "Input/output error"},
    {"failed sync of a packet", Way::kEach, "fsync", "<unnamed>", 3, "EIO", "Input/output error"},
    {"failed write-back of a packet told once", Way::kEach, "fsync", "<unnamed>", 3, "EIO", "Input/output error",
     "once"},
    {"no room to name a packet", Way::kEach, "link", "<unnamed>", 2, "ENOSPC", "No space left on device"},
    {"disk full in a packet named at once", Way::kEachNamedAtOnce, "write", ".PKT", 5, "ENOSPC",
     "No space left on device"},
};

inline void PrintTo(const UnpackFailureCase& c, std::ostream* os) { *os << c.what; }

/// The file of an undisturbed run's trace `calls` that case `c`'s failing
/// call is on, by the name it has or is given ("" when the spool gives no
/// such call); `links` and `created` get the packets the unpacking named
/// once whole and the packets it created under their names, in order.
inline std::string unpack_failing_name(const UnpackFailureCase& c, const std::vector<Call>& calls,
                                       std::vector<std::string>* links, std::vector<std::string>* created) {
  // The file the failing call writes, by the name it has or is given.
  // Unnamed packets are named in the order they were made, after their
  // writes; the first unnamed file is the probe whether such files can be
  // made. They are synced together, in no set order: a failed sync may name
  // any of them.
  for (const Call& call : calls) {
    if (call.phase == "unpack" && call.op == "link" && call.name == crash::kUnnamed) links->push_back(call.name2);
    if (call.phase == "unpack" && call.op == "open" && call.name2 == "O_CREAT" &&
        ombra::ends_with_ignoring_case(call.name, ".PKT"))
      created->push_back(call.name);
  }
  std::string failing;
  size_t seen = 0, made = 0;
  for (size_t i = 0; i < calls.size() && failing.empty(); ++i) {
    // The test of the file system's sync comes before the unpacking.
    if (calls[i].phase != "unpack" && calls[i].op != "syncfs") continue;
    if (calls[i].op == "open" && calls[i].name == crash::kUnnamed) ++made;
    // A failing create is an open that makes its file.
    const bool create = c.op == std::string("create");
    if (calls[i].op != (create ? "open" : c.op) || (create && calls[i].name2 != "O_CREAT") ||
        !ombra::ends_with_ignoring_case(calls[i].name, c.suffix) || ++seen < c.nth)
      continue;
    failing = calls[i].name;
    if (c.op == std::string("link"))
      failing = calls[i].name2;
    else if (failing == crash::kUnnamed && c.op == std::string("write") && made >= 2 && made - 2 < links->size())
      failing = (*links)[made - 2];
  }
  return failing;
}

/// Checks what a run that case `c` failed said (`console`): one "Error
/// writing" line for the failing file with the case's reason, `failing` as
/// the trace named it or, where the trace cannot tell, any of `created`
/// (a whole batch) or `links` (a sync of unnamed files); no bundle unpacked
/// after it; and a group started only when the disk was full.
inline void expect_unpacking_stopped(const UnpackFailureCase& c, const std::string& console, std::string failing,
                                     const std::vector<std::string>& links,
                                     const std::vector<std::string>& created) {
  const std::vector<std::string>* among = c.way == Way::kWhole && failing != ombra::kUnpackRecordName ? &created
                                          : failing == crash::kUnnamed && c.op == std::string("fsync") ? &links
                                                                                                        : nullptr;
  if (among) {
    const size_t named = console.find("Error writing ");
    ASSERT_NE(named, std::string::npos) << console;
    failing = console.substr(named + 14, console.find(':', named) - named - 14);
    EXPECT_NE(std::find(among->begin(), among->end(), failing), among->end()) << failing;
  }
  const std::string line = "Error writing " + failing + ": " + c.reason + "\r\n";
  const size_t at = console.find(line);
  ASSERT_NE(at, std::string::npos) << console;
  // What the unpacking said after its failure; a group's own failing
  // writes come after its "Processing" line.
  const std::string after = console.substr(at + line.size());
  EXPECT_EQ(after.substr(0, after.find("Processing ")).find("Error writing"), std::string::npos) << "reported twice";
  EXPECT_EQ(after.find("Unpacked"), std::string::npos) << "a bundle was unpacked after the failure";
  const bool no_room = c.error == std::string("ENOSPC");
  EXPECT_EQ(console.find("Processing ") != std::string::npos, no_room)
      << (no_room ? "no group started after the disk was full" : "a group started after a failing write");
}

}  // namespace crash
