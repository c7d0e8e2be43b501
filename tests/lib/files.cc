/*
 * Gives a test a scratch directory to fill and inspect, and runs a program in it while capturing
 * both output streams. A test puts files in with chosen times, calls run_program on the
 * directory's path, then lists and reads what is left. TempDir::write and run_program share one
 * mutex, so no fork happens while write has a file open.
 */
#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/file_roles.h"

namespace fs = std::filesystem;

namespace testlib {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ombra-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy; path_ is taken
  // only afterwards.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code a failed removal is not thrown out of the destructor, which would end the
  // test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::mutex& fork_guard() {
  static std::mutex guard;
  return guard;
}

void TempDir::write(const std::string& name, const std::string& data) const {
  // Held until the return, so the descriptor is closed before run_program can fork. Close-on-exec
  // alone would leave it open in a child between fork and exec.
  std::lock_guard<std::mutex> forks_wait(fork_guard());
  // Close-on-exec, so that no run started meanwhile inherits it.
  int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  // A write may take fewer bytes than asked, so each pass goes on from `done`; empty data skips
  // the loop and leaves an empty file.
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + name);
}

std::string TempDir::read(const std::string& name) const {
  // A file that cannot be opened reads as an empty string; exists tells the two apart.
  std::ifstream f(file(name), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& name) const {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(file(name).c_str(), &st) == 0;
}

void TempDir::set_mtime(const std::string& name, int64_t seconds) const {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, file(name).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void put(const TempDir& dir, const std::string& name, const std::string& data, int64_t mtime) {
  // Writing updates the last-write time, so the chosen time must be set second.
  dir.write(name, data);
  dir.set_mtime(name, mtime);
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) {
    const std::string name = e.path().filename().string();
    // An empty state directory is what a run's phases leave when called on
    // their own; the whole run removes it. One with records in it counts.
    if (name.rfind(ombra::kStateDirectoryName, 0) == 0 && e.is_directory() && fs::is_empty(e.path())) continue;
    names.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Reads until end of file, which comes only once every copy of the pipe's write end is closed.
std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& extra_env, const std::function<void()>& in_child) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TZ=", 3) != 0) env_store.emplace_back(*e);
  env_store.emplace_back("TZ=UTC");
  for (const auto& e : extra_env) env_store.push_back(e);
  // The pointers refer into env_store, so it must be complete first: growing it later could move
  // the strings.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  {
    std::lock_guard<std::mutex> writes_done(fork_guard());
    pid = fork();
  }
  if (pid == 0) {
    setsid();
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // 127 stands for a failed chdir as well as a failed exec. _exit skips the exit handlers and
    // stdio buffers copied from the test process.
    if (chdir(dir.c_str()) != 0) _exit(127);
    // Descriptors that other threads of the test opened meanwhile are not
    // the child's: a file held open for writing would look like a packet
    // still being written.
    close_range(3, ~0u, 0);
    if (in_child) in_child();
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent kept its write ends open, drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  // Both pipes are drained at once: a child blocked on a full error pipe would otherwise never
  // close its output.
  std::thread err_reader([&] { r.err = drain(err_pipe[0]); });
  r.out = drain(out_pipe[0]);
  err_reader.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace testlib
