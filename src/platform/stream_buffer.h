#pragma once
#include <cstddef>
#include <vector>

namespace ombra {

/// The buffer a file stream works in: `given` when the caller lends one,
/// else `own` sized to `size`.
inline unsigned char* stream_buffer(unsigned char* given, std::vector<unsigned char>& own, size_t size) {
  if (given) return given;
  own.resize(size);
  return own.data();
}

}  // namespace ombra
