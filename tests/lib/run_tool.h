#pragma once
// Runs of the tool's binary (OMBRA_BINARY, which the suite's build defines)
// in a test's directory.
#include <string>
#include <vector>

#include "files.h"

namespace testlib {

/// Runs the tool in `dir` with `args`, like run_program.
inline RunResult run_in(const TempDir& dir, const std::vector<std::string>& args = {}) {
  return run_program(OMBRA_BINARY, args, dir.path());
}

}  // namespace testlib
