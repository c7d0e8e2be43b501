#pragma once
#include <cstddef>

namespace ombra {

/// Where the run's large blocks come from. Tests substitute one that refuses
/// chosen requests.
class Allocator {
 public:
  virtual ~Allocator() = default;
  /// A zero-filled block of `size` bytes, or nullptr.
  virtual void* allocate_zeroed(size_t size) = 0;
  /// Shrinks a block to `size` bytes (may move it); nullptr on failure, the
  /// old block then stays valid.
  virtual void* shrink(void* block, size_t size) = 0;
};

/// calloc and realloc.
class SystemAllocator : public Allocator {
 public:
  void* allocate_zeroed(size_t size) override;
  void* shrink(void* block, size_t size) override;
};

}  // namespace ombra
