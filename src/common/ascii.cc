/*
 * Upper-cases whole texts through ascii_upper, in place up to the NUL or as a copy that keeps
 * embedded NULs.
 */
#include "common/ascii.h"

namespace ombra {

void upper_text(char* text) {
  for (; *text; ++text) *text = static_cast<char>(ascii_upper(static_cast<unsigned char>(*text)));
}

std::string upper_copy(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace ombra
