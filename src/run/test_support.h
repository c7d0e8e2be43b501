#pragma once
// Fakes for tests that build a Run: a clock set by hand, an allocator that
// refuses chosen requests, and a run over a temporary directory whose console
// is captured.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.h"
#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/directory.h"
#include "run/run.h"

namespace ombra::testkit {

/// Puts TZ back as it was when the object goes; `set` changes it meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz = nullptr) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    if (tz) set(tz);
  }
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  static void set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

/// A clock that shows whatever the test sets.
class FakeClock : public Clock {
 public:
  uint32_t now_ms() override { return now; }
  uint32_t now = 0;
};

/// Grants requests with calloc unless `refuse` says otherwise, and keeps a
/// record of every request. Shrinking keeps the block where it is.
class FakeAllocator : public Allocator {
 public:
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

/// A run over a fresh temporary directory with fake platform parts.
struct TestRun {
  TestRun() : run({console, clock, allocator, directory}) {
    if (!directory.open(dir.path().c_str())) throw std::runtime_error("cannot open " + dir.path());
  }
  testlib::TempDir dir;
  CaptureConsole console;
  FakeClock clock;
  FakeAllocator allocator;
  Directory directory;
  Run run;
};

}  // namespace ombra::testkit
