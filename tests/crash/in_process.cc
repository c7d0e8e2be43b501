/*
 * Runs the tool as a plain function call on a fake console and clock, over a file system the
 * caller picks. Tracing builds on that: it writes a corpus to a temporary directory, runs it on a
 * faulting file system, then surveys the files left and parses the recorded calls.
 */
#include "in_process.h"

#include <ctime>
#include <sstream>

#include "fakes.h"
#include "platform/allocator.h"
#include "platform/directory.h"
#include "run/driver.h"
#include "run/run.h"

namespace crash {

InProcessResult run_in_process(const std::string& dir, ombra::FileSystem& fs, const std::vector<std::string>& args) {
  InProcessResult result;
  ombra::testkit::FakeConsole console;
  ombra::testkit::FakeClock clock;
  ombra::SystemAllocator allocator;
  ombra::Directory directory(fs);
  {
    ombra::Run run({console, clock, allocator, directory});
    run.counters.started_at = static_cast<int64_t>(std::time(nullptr));
    std::vector<std::string> words{"ombra"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers reach into `words`, which must not change from here on; one argument gives argc
    // 2 and three argv entries, the last null.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The run finds its working directory open, as after entering it.
    if (!directory.open(dir.c_str())) {
      // The exit code keeps its initial -1, as the tool never started.
      result.console = "cannot open " + dir;
      return result;
    }
    result.exit_code = ombra::run_ombra(run, static_cast<int>(words.size()), argv.data());
  }
  // Read once the run is destroyed, so text written during its teardown counts too.
  result.console = console.text;
  return result;
}

InProcessResult run_in_process(const std::string& dir, const std::vector<std::string>& args) {
  return run_in_process(dir, ombra::posix_file_system(), args);
}

// `result` and `after` are written unchecked, so neither may be null.
std::vector<Call> trace_in_process(const Corpus& corpus, InProcessResult* result, Survey* after,
                                   const std::function<void(ombra::testkit::FaultFileSystem&)>& setup) {
  testlib::TempDir dir;
  write_corpus(corpus, dir);
  ombra::testkit::FaultFileSystem fs(dir.path());
  if (setup) setup(fs);
  *result = run_in_process(dir.path(), fs, corpus.args);
  *after = survey(corpus, dir);
  std::istringstream trace(fs.trace());
  return parse_trace(trace);
}

}  // namespace crash
