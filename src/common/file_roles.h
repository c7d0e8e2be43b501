#pragma once
// The names the run makes, in the inbound and in its state directory: how
// each is built, how it is recognised, and what it means. Every part of the
// run that makes or looks for one of them goes through here, so that a new
// file beside the packets is added in one place.
#include <cstdint>
#include <string>
#include <string_view>

namespace ombra {

// Extensions of the files the run keeps beside a group's packets, as written.

/// BASE.new: the group's merged packet while it is being written; it takes
/// the working extension once it is whole on the disk.
inline constexpr const char* kMergedExtension = "new";

/// BASE.kll: a source the merge has read from or consumed, kept under this
/// name until the merged packet that holds its messages is on the disk.
inline constexpr const char* kConsumedExtension = "kll";

/// BASE.jnl: a group's progress record in the state directory, saying what
/// BASE.new, the quarantine packets and the sources held when last synced.
inline constexpr const char* kRecordExtension = "jnl";

/// BASE.bad: the group's quarantine packet for messages that may not be
/// merged; BASE.b00 to BASE.b99 where that name is taken.
inline constexpr const char* kQuarantineExtension = "bad";

/// The last quarantine slot: slot -1 is BASE.bad, slots 0 to 99 BASE.b00 to
/// BASE.b99.
inline constexpr int kLastQuarantineSlot = 99;

/// The record of the bundles being unpacked, in the state directory; every
/// other record there is a group's, named after its base. A file of that
/// name among the inbound's own is another's.
inline constexpr const char* kUnpackRecordName = "ombra-unpack.jnl";

/// The state directory inside the inbound, and of those the run turns to
/// when something else bears it (`ombra.d.1`, `ombra.d.2` ...).
inline constexpr const char* kStateDirectoryName = "ombra.d";

/// The file below a state directory the sysop named that says which inbound
/// it serves, where the inbound's key had to be hashed.
inline constexpr const char* kInboundFileName = "inbound";

/// The file locked where the inbound directory itself cannot be.
inline constexpr const char* kLockFileName = "ombra.lck";

/// BASE.EXT, the name of a packet of the group BASE with extension `ext`.
std::string packet_name(std::string_view base, std::string_view ext);

/// BASE.new.
std::string merged_name(std::string_view base);

/// BASE.kll.
std::string consumed_name(std::string_view base);

/// BASE.jnl, the name of a group's record.
std::string record_name(std::string_view base);

/// The quarantine name of `slot`: BASE.bad for -1, BASE.b00 to BASE.b99
/// for 0 to 99.
std::string quarantine_name(std::string_view base, int slot);

/// A fresh name: eight upper-case hexadecimal digits of `n` and the
/// extension `ext` (a packet's working extension, or bad for a quarantine
/// packet once BASE's own quarantine names are all taken).
std::string fresh_name(uint32_t n, std::string_view ext);

/// What a walk of the merged packets looks for in a name: `.new`.
std::string merged_pattern();

/// The `n`-th name a state directory called `base` may take: `base` for 0,
/// then `base.1`, `base.2` ...
std::string state_directory_candidate(const std::string& base, unsigned n);

/// Whether `name` ends in `.ext`, ignoring ASCII case.
bool has_extension(std::string_view name, std::string_view ext);

/// Whether `name` is a consumed source's (.kll, any case).
bool is_consumed_name(std::string_view name);

/// Whether `name` is a merged packet's (.new, any case).
bool is_merged_name(std::string_view name);

/// Whether `name` is what an interrupted run leaves for recovery: a
/// consumed source or a merged packet.
bool is_leftover_name(std::string_view name);

/// A leftover's base: its name without the extension.
std::string leftover_stem(std::string_view name);

/// Whether `name` is a group's record in the state directory: BASE.jnl as
/// the run writes it, and not the unpack record.
bool is_group_record_name(std::string_view name);

/// Whether `name` is a quarantine packet's: BASE.bad or BASE.b00 to
/// BASE.b99, any case.
bool is_quarantine_name(std::string_view name);

/// Whether `name` is one the run may give a state directory inside the
/// inbound: `ombra.d` or `ombra.d.` followed by digits.
bool is_state_directory_name(const std::string& name);

/// Whether `ext` (without its dot) is one of the run's own extensions,
/// any case: new, kll, bad, b00 to b99, jnl. As the working extension it
/// would make the run's own files look like packets.
bool is_reserved_extension(std::string_view ext);

}  // namespace ombra
