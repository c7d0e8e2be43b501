/*
 * Builds the names of the run's files and recognises them again by their text alone, without
 * touching the disk. The file names are joined from base and extension in packet_name; a state
 * directory's gets a number instead. The tests for merged, consumed and quarantine packets ignore
 * ASCII case, while those for group records and state directories compare exact bytes.
 */
#include "common/file_roles.h"

#include <cstdio>

#include "common/ascii.h"

namespace ombra {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii_digit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // Equal lengths make the tail test cover all of `a`, so `xnew` does not match `new`.
  return a.size() == b.size() && ends_with_ignoring_case(a, b);
}

// Whether `ext` is a quarantine slot's: b and two digits, any case.
bool is_quarantine_slot(std::string_view ext) {
  return ext.size() == 3 && ascii_upper(static_cast<unsigned char>(ext[0])) == 'B' && all_digits(ext.substr(1));
}

}  // namespace

std::string packet_name(std::string_view base, std::string_view ext) {
  std::string name(base);
  name += '.';
  name += ext;
  return name;
}

std::string merged_name(std::string_view base) { return packet_name(base, kMergedExtension); }

std::string consumed_name(std::string_view base) { return packet_name(base, kConsumedExtension); }

std::string record_name(std::string_view base) { return packet_name(base, kRecordExtension); }

std::string quarantine_name(std::string_view base, int slot) {
  // Any negative slot gives BASE.bad, not only -1; slot 7 gives BASE.b07.
  if (slot < 0) return packet_name(base, kQuarantineExtension);
  char ext[16];  // slots stay below 100; room for any int keeps the compiler sure of it
  std::snprintf(ext, sizeof ext, "b%02d", slot);
  return packet_name(base, ext);
}

std::string fresh_name(uint32_t n, std::string_view ext) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", n);
  return packet_name(hex, ext);
}

std::string merged_pattern() { return packet_name("", kMergedExtension); }

std::string state_directory_candidate(const std::string& base, unsigned n) {
  return n == 0 ? base : base + "." + std::to_string(n);
}

bool has_extension(std::string_view name, std::string_view ext) {
  // The strict size test keeps the dot's index from wrapping below zero when both are equally
  // long; `.new` alone passes, with an empty base.
  return name.size() > ext.size() && name[name.size() - ext.size() - 1] == '.' && ends_with_ignoring_case(name, ext);
}

bool is_consumed_name(std::string_view name) { return has_extension(name, kConsumedExtension); }

bool is_merged_name(std::string_view name) { return has_extension(name, kMergedExtension); }

bool is_leftover_name(std::string_view name) { return is_consumed_name(name) || is_merged_name(name); }

// Cuts at the last dot, so `a.b.kll` gives `a.b`; a name without a dot comes back whole.
std::string leftover_stem(std::string_view name) { return std::string(name.substr(0, name.rfind('.'))); }

bool is_group_record_name(std::string_view name) {
  // Case counts here, unlike in has_extension: `A.JNL` is not taken for a record.
  const std::string_view ext = kRecordExtension;
  return name.size() > ext.size() && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.' &&
         name != kUnpackRecordName;
}

bool is_quarantine_name(std::string_view name) {
  if (has_extension(name, kQuarantineExtension)) return true;
  const size_t n = name.size();
  // The base must not be empty here: `x.b07` passes, `.b07` with its four characters does not.
  return n > 4 && name[n - 4] == '.' && is_quarantine_slot(name.substr(n - 3));
}

bool is_state_directory_name(const std::string& name) {
  const std::string_view base = kStateDirectoryName;
  if (name == base) return true;
  // `ombra.d.12` passes; `ombra.d.` fails the size test, having no digit after the dot.
  return name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 && name[base.size()] == '.' &&
         all_digits(std::string_view(name).substr(base.size() + 1));
}

bool is_reserved_extension(std::string_view ext) {
  return same_ignoring_case(ext, kMergedExtension) || same_ignoring_case(ext, kConsumedExtension) ||
         same_ignoring_case(ext, kQuarantineExtension) || is_quarantine_slot(ext) ||
         same_ignoring_case(ext, kRecordExtension);
}

}  // namespace ombra
