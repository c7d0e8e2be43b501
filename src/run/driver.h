#pragma once

namespace ombra {

struct Run;

/// One whole run over the working directory: returns the exit code.
int run_ombra(Run& run, int argc, char** argv);

}  // namespace ombra
