// The parallel floor of a merge: the least a tool that merges packets into
// one new file must do to the disk. Every source is copied into one new file
// in the same directory with copy_file_range; the output is synced after
// every 4 MiB, and the sources copied before each sync are then deleted on
// 16 threads while the copying goes on. At the end the output and the
// directory are synced and every deletion has been made.
//
//   ombra-bench-floor DIR OUTPUT SOURCE...
//   ombra-bench-floor DIR OUTPUT --ext PKT    every regular *.PKT of DIR
//
// Prints nothing; the exit code is 0 when every copy, sync and deletion
// succeeded. Timing is the caller's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr off_t kSyncEvery = 4 << 20;
constexpr int kDeleters = 16;

int fail(const std::string& what) {
  std::fprintf(stderr, "ombra-bench-floor: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

bool ends_with_ext(const char* name, const std::string& ext) {
  const size_t n = std::strlen(name);
  if (n < ext.size() + 1 || name[n - ext.size() - 1] != '.') return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = name[n - ext.size() + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != ext[i]) return false;
  }
  return true;
}

/// Deletes names handed to it on a fixed number of threads.
class Deleter {
 public:
  explicit Deleter(int dirfd) : dirfd_(dirfd) {
    for (int i = 0; i < kDeleters; ++i) threads_.emplace_back([this] { work(); });
  }
  void add(std::vector<std::string>& names) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& n : names) queue_.push_back(std::move(n));
    }
    names.clear();
    ready_.notify_all();
  }
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    return ok_;
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string name = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool removed = unlinkat(dirfd_, name.c_str(), 0) == 0;
      lock.lock();
      ok_ = ok_ && removed;
    }
  }
  int dirfd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::vector<std::thread> threads_;
  bool done_ = false;
  bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ombra-bench-floor DIR OUTPUT (SOURCE... | --ext EXT)\n");
    return 2;
  }
  const int dirfd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return fail(argv[1]);
  std::vector<std::string> sources;
  if (argc == 5 && std::strcmp(argv[3], "--ext") == 0) {
    std::string ext = argv[4];
    for (char& c : ext)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    DIR* d = fdopendir(dup(dirfd));
    if (!d) return fail(argv[1]);
    while (dirent* e = readdir(d))
      if (e->d_type == DT_REG && ends_with_ext(e->d_name, ext)) sources.emplace_back(e->d_name);
    closedir(d);
  } else {
    for (int i = 3; i < argc; ++i) sources.emplace_back(argv[i]);
  }
  const int out = openat(dirfd, argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return fail(argv[2]);

  Deleter deleter(dirfd);
  std::vector<std::string> copied;  // since the last sync
  off_t written = 0, synced = 0;
  for (std::string& name : sources) {
    const int in = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(name);
    for (;;) {
      const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0) return fail("copy of " + name);
      if (n == 0) break;
      written += n;
    }
    close(in);
    copied.push_back(std::move(name));
    if (written - synced >= kSyncEvery) {
      if (fsync(out) != 0) return fail("sync");
      synced = written;
      deleter.add(copied);
    }
  }
  if (fsync(out) != 0) return fail("sync");
  deleter.add(copied);
  const bool deleted = deleter.finish();
  if (close(out) != 0) return fail("close");
  if (fsync(dirfd) != 0) return fail("directory sync");
  return deleted ? 0 : 1;
}
