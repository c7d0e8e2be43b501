#pragma once
// Fakes of the platform parts a run is given: a console that keeps what it
// is told, a clock set by hand and an allocator that refuses chosen
// requests. The unit tests and the fuzz targets use these.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace ombra::testkit {

/// A console that keeps every byte written, and which of them came from
/// outside the program (inserted by %s or %c).
class FakeConsole : public Console {
 public:
  void write(const char* data, size_t size, const char* outside) override {
    text.append(data, size);
    if (outside)
      marks.append(outside, size);
    else
      marks.append(size, '\0');
  }
  std::string text;
  std::string marks;  // per byte of text: non-zero where it came from outside
};

/// A clock that shows whatever the test sets.
class FakeClock : public Clock {
 public:
  uint32_t now_ms() override { return now; }
  uint32_t now = 0;
};

/// Grants requests with calloc unless `refuse` says otherwise, and keeps a
/// record of every request. Shrinking keeps the block where it is. Every
/// block is freed when the allocator goes, since a run keeps its storage
/// until the process ends.
class FakeAllocator : public Allocator {
 public:
  FakeAllocator() = default;
  FakeAllocator(const FakeAllocator&) = delete;
  FakeAllocator& operator=(const FakeAllocator&) = delete;
  ~FakeAllocator() override {
    for (void* b : blocks_) std::free(b);
  }
  void* allocate_zeroed(size_t size) override {
    requests.push_back(size);
    if (refuse && refuse(size)) return nullptr;
    void* b = std::calloc(1, size == 0 ? 1 : size);
    if (b) blocks_.push_back(b);
    return b;
  }
  void* shrink(void* block, size_t size) override {
    shrinks.push_back(size);
    return refuse_shrink ? nullptr : block;
  }

  /// Decides, from the size asked for, whether a request fails.
  std::function<bool(size_t size)> refuse;
  bool refuse_shrink = false;
  std::vector<size_t> requests;  // sizes of every allocate_zeroed call, in order
  std::vector<size_t> shrinks;   // sizes of every shrink call, in order

 private:
  std::vector<void*> blocks_;
};

}  // namespace ombra::testkit
