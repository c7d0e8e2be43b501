#pragma once
// Runs of the tool inside the test's own process, their system calls made
// through a file system the test chooses (a faulting one, say), so that
// fault tables run in parallel and without a binary to start.
#include <string>
#include <vector>

#include "corpus.h"
#include "fault_file_system.h"

namespace crash {

/// How an in-process run ended and what its console said (code page 437,
/// as the run writes it).
struct InProcessResult {
  int exit_code = -1;
  std::string console;
};

/// Runs the tool over the directory `dir` with `args` (the corpus's, say),
/// every system call on the inbound going through `fs`.
InProcessResult run_in_process(const std::string& dir, ombra::FileSystem& fs,
                               const std::vector<std::string>& args = {});

/// The same over the real file system.
InProcessResult run_in_process(const std::string& dir, const std::vector<std::string>& args = {});

/// The counted calls of an undisturbed in-process run of `corpus` (with the
/// refusals `setup` makes); `result` and `after` tell how it ended and what
/// it left.
std::vector<Call> trace_in_process(const Corpus& corpus, InProcessResult* result, Survey* after,
                                   const std::function<void(ombra::testkit::FaultFileSystem&)>& setup = {});

}  // namespace crash
