#pragma once
#include <cstddef>
#include <vector>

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

/// calloc and realloc. The run keeps its blocks until it ends; they are
/// given back when the allocator goes, so that no block outlives the last
/// pointer to it.
class SystemAllocator : public Allocator {
 public:
  SystemAllocator() { blocks_.reserve(16); }
  ~SystemAllocator() override;
  SystemAllocator(const SystemAllocator&) = delete;
  SystemAllocator& operator=(const SystemAllocator&) = delete;
  void* allocate_zeroed(size_t size) override;
  void* shrink(void* block, size_t size) override;

 private:
  std::vector<void*> blocks_;
};

}  // namespace ombra
