#pragma once
// For tests that build a Run: a run over a temporary directory with fake
// platform parts, and a time zone set for the length of a test.
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "fakes.h"
#include "files.h"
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

/// A run over a fresh temporary directory with fake platform parts.
struct TestRun {
  TestRun() : run({console, clock, allocator, directory}) {
    if (!directory.open(dir.path().c_str())) throw std::runtime_error("cannot open " + dir.path());
  }
  testlib::TempDir dir;
  FakeConsole console;
  FakeClock clock;
  FakeAllocator allocator;
  Directory directory;
  Run run;
};

}  // namespace ombra::testkit
