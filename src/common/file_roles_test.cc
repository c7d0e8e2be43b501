/*
 * Checks the names that a run gives its own files and the functions that recognise such names
 * again. Names are first built from a stem, a slot or a number, then whole names are sorted by
 * role, and last bare extensions are tested for being reserved. The tests share no state.
 */
#include "common/file_roles.h"

#include <gtest/gtest.h>

namespace ombra {
namespace {

TEST(FileRoles, NamesAreBuiltAsTheRunWritesThem) {
  EXPECT_EQ(merged_name("0000ABCD"), "0000ABCD.new");
  EXPECT_EQ(consumed_name("0000ABCD"), "0000ABCD.kll");
  EXPECT_EQ(record_name("0000ABCD"), "0000ABCD.jnl");
  // Slot -1 stands for the unnumbered .bad; slots from 0 up become two digits, so 0 gives b00.
  EXPECT_EQ(quarantine_name("0000ABCD", -1), "0000ABCD.bad");
  EXPECT_EQ(quarantine_name("0000ABCD", 0), "0000ABCD.b00");
  EXPECT_EQ(quarantine_name("0000ABCD", kLastQuarantineSlot), "0000ABCD.b99");
  // The number is written as eight upper-case hex digits, padded with zeros.
  EXPECT_EQ(fresh_name(0xABC, "PKT"), "00000ABC.PKT");
  EXPECT_EQ(fresh_name(0xFFFFFFFFu, kQuarantineExtension), "FFFFFFFF.bad");
  // Candidate 0 is the bare name; a later one appends its number after a full stop.
  EXPECT_EQ(state_directory_candidate(kStateDirectoryName, 0), "ombra.d");
  EXPECT_EQ(state_directory_candidate(kStateDirectoryName, 12), "ombra.d.12");
}

// Recognition ignores case where a mailer or another tool may have changed
// it, and needs the full stop before the extension.
TEST(FileRoles, NamesAreRecognised) {
  struct Case {
    const char* name;
    bool leftover, quarantine, group_record, state_directory;
  } cases[] = {
      {"0000ABCD.kll", true, false, false, false},  {"0000abcd.NEW", true, false, false, false},
      {"0000ABCDKLL", false, false, false, false},  {"0000ABCD.bad", false, true, false, false},
      {"0000ABCD.B07", false, true, false, false},  {"0000ABCD.B7", false, false, false, false},
      {"0000ABCD.BX7", false, false, false, false}, {"0000ABCD.jnl", false, false, true, false},
      {"0000ABCD.JNL", false, false, false, false}, {"ombra-unpack.jnl", false, false, false, false},
      {"ombra.d", false, false, false, true},       {"ombra.d.3", false, false, false, true},
      {"ombra.d.", false, false, false, false},     {"ombra.d.x", false, false, false, false},
      {"ombra.dd", false, false, false, false},     {"0000ABCD.PKT", false, false, false, false},
  };
  // Every name goes through all four functions, so a name claimed by the wrong role fails too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_leftover_name(c.name), c.leftover);
    EXPECT_EQ(is_quarantine_name(c.name), c.quarantine);
    EXPECT_EQ(is_group_record_name(c.name), c.group_record);
    EXPECT_EQ(is_state_directory_name(c.name), c.state_directory);
  }
  EXPECT_TRUE(is_consumed_name("a.KLL"));
  // Narrower than is_leftover_name, which accepts .new as well.
  EXPECT_FALSE(is_consumed_name("a.new"));
  EXPECT_EQ(leftover_stem("0000abcd.Kll"), "0000abcd");
}

TEST(FileRoles, TheRunsOwnExtensionsAreReserved) {
  // JNL is reserved in either case, although is_group_record_name accepts only the lower-case
  // form.
  for (const char* ext : {"new", "NEW", "Kll", "bad", "b00", "B99", "jnl", "JNL"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(is_reserved_extension(ext));
  }
  for (const char* ext : {"PKT", "b0", "b000", "bx1", "ne", "newer", ""}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(is_reserved_extension(ext));
  }
}

}  // namespace
}  // namespace ombra
