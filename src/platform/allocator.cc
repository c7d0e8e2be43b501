/*
 * Hands out zeroed blocks, resizes them and records their current addresses, so that the
 * destructor can free them all.
 */
#include "platform/allocator.h"

#include <algorithm>
#include <cstdlib>

namespace ombra {

SystemAllocator::~SystemAllocator() {
  for (void* b : blocks_) std::free(b);
}

void* SystemAllocator::allocate_zeroed(size_t size) {
  void* b = std::calloc(1, size);
  if (b) blocks_.push_back(b);
  return b;
}

void* SystemAllocator::shrink(void* block, size_t size) {
  // A zero-byte table still needs a valid block.
  void* b = std::realloc(block, size == 0 ? 1 : size);
  // A moved block's old address must not stay listed, or it would be freed twice.
  if (b) std::replace(blocks_.begin(), blocks_.end(), block, b);
  return b;
}

}  // namespace ombra
