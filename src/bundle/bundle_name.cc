/*
 * Judges a file by its name alone: the name test cuts at the last full stop and leaves the rest to
 * the extension test.
 */
#include "bundle/bundle_name.h"

#include <cstring>

#include "common/ascii.h"

namespace ombra {

bool is_bundle_extension(const char* ext) {
  // Checked first, since the reads of ext[0] to ext[2] below rely on three characters being there.
  if (std::strlen(ext) != 3) return false;
  const char day[3] = {static_cast<char>(ascii_upper(static_cast<unsigned char>(ext[0]))),
                       static_cast<char>(ascii_upper(static_cast<unsigned char>(ext[1]))), 0};
  static const char* const kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  bool is_day = false;
  for (const char* d : kDays) is_day = is_day || std::strcmp(day, d) == 0;
  const unsigned char last = static_cast<unsigned char>(ext[2]);
  const bool letter_or_digit = (last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
  return is_day && letter_or_digit;
}

bool is_bundle_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  // "a.b.su0" passes on its "su0"; ".MO1" fails, as its only stop is at 0.
  return dot != std::string::npos && dot > 0 && is_bundle_extension(name.c_str() + dot + 1);
}

}  // namespace ombra
