#pragma once
// Temporary directories, files and runs of the real binary for the tests.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testlib {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
/// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& data) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  /// Sets the last-write time (seconds since 1970).
  void set_mtime(const std::string& name, int64_t seconds) const;
  /// Names of every entry, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

/// Writes a file of `dir` and sets its last-write time (seconds since 1970).
void put(const TempDir& dir, const std::string& name, const std::string& data, int64_t mtime);

/// Held while a test writes a file and while it forks: a child must not
/// inherit a file that another thread of the test has open for writing,
/// which would look to the tool like a packet still being written.
std::mutex& fork_guard();

/// What a run of a program printed and how it ended.
struct RunResult {
  std::string out;   // standard output
  std::string err;   // standard error (the console without a terminal)
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
};

/// Runs `program` with `args` (argv[0] is `program`) in `dir`, in a new
/// session so that it has no controlling terminal, with TZ=UTC and the
/// extra environment entries given ("NAME=value"). `in_child`, when given,
/// runs in the child just before the exec (to close descriptors, set limits).
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& extra_env = {},
                      const std::function<void()>& in_child = {});

}  // namespace testlib
