#pragma once
// For tests that build a Run: a run over a temporary directory with fake
// platform parts.
#include <stdexcept>
#include <string>

#include "fakes.h"
#include "files.h"
#include "platform/directory.h"
#include "run/run.h"
#include "scoped_time_zone.h"

namespace ombra::testkit {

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
