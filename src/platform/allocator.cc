#include "platform/allocator.h"

#include <cstdlib>

namespace ombra {

void* SystemAllocator::allocate_zeroed(size_t size) { return std::calloc(1, size); }

void* SystemAllocator::shrink(void* block, size_t size) {
  // A zero-byte table still needs a valid block.
  return std::realloc(block, size == 0 ? 1 : size);
}

}  // namespace ombra
