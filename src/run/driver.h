#pragma once
#include "run/run.h"

namespace ombra {

/// One whole run over the working directory: returns the exit code.
int run_ombra(Run& run, int argc, char** argv);

}  // namespace ombra
