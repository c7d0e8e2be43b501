#include "platform/thread_start.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace ombra {

void use_small_thread_stacks() {
  // The work on threads (system calls, small buffers, the progress record)
  // needs little stack; the default of 8 MiB each would take most of a small
  // address-space limit before the run's buffers and tables get any.
  constexpr size_t kStack = 256 * 1024;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  size_t current = 0;
  if (pthread_attr_getstacksize(&attr, &current) == 0 && (current == 0 || current > kStack) &&
      pthread_attr_setstacksize(&attr, kStack) == 0)
    pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

namespace {

// The helper threads of run_on_helpers: they wait between tasks and end
// with the process.
class Helpers {
 public:
  ~Helpers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void run(FileSystem& fs, size_t count, const std::function<void()>& work) {
    std::lock_guard<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t wanted = count > 0 ? count - 1 : 0;
    // Room for the threads first, so that a thread once started is kept.
    try {
      threads_.reserve(wanted);
    } catch (const std::bad_alloc&) {
    }
    while (threads_.size() < std::min(wanted, threads_.capacity())) {
      std::thread t;
      if (!start_thread(fs, t, [this] { serve(); })) break;
      threads_.push_back(std::move(t));
    }
    task_ = &work;
    openings_ = std::min(wanted, threads_.size());
    lock.unlock();
    ready_.notify_all();
    work();
    lock.lock();
    // Helpers that have not joined in yet find the task done.
    openings_ = 0;
    done_.wait(lock, [this] { return active_ == 0; });
    task_ = nullptr;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || openings_ > 0; });
      if (stopping_) return;
      --openings_;
      ++active_;
      const std::function<void()>* task = task_;
      lock.unlock();
      (*task)();
      lock.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::mutex turn_;  // one task at a time
  std::mutex mutex_;
  std::condition_variable ready_, done_;
  std::vector<std::thread> threads_;
  const std::function<void()>* task_ = nullptr;
  size_t openings_ = 0;  // helpers the task may still take
  size_t active_ = 0;    // helpers working on it
  bool stopping_ = false;
};

}  // namespace

void run_on_helpers(FileSystem& fs, size_t count, const std::function<void()>& work) {
  static Helpers helpers;
  helpers.run(fs, count, work);
}

}  // namespace ombra
