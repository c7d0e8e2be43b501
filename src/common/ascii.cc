/*
 * Walks to the NUL, replacing each byte by what ascii_upper gives.
 */
#include "common/ascii.h"

namespace ombra {

void upper_text(char* text) {
  for (; *text; ++text) *text = static_cast<char>(ascii_upper(static_cast<unsigned char>(*text)));
}

}  // namespace ombra
