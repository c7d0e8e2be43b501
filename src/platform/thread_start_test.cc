#include "platform/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace ombra {
namespace {

// Many small tasks, as a run syncs batch after batch of packets: every
// share is done once, by at most `count` threads at a time, and the helpers
// are the same threads from one task to the next.
TEST(RunOnHelpers, EveryShareOnceOnThreadsKeptBetweenTasks) {
  std::mutex m;
  std::set<std::thread::id> seen;
  for (int task = 0; task < 50; ++task) {
    constexpr size_t kShares = 200;
    std::atomic<size_t> next{0};
    std::atomic<int> done[kShares] = {};
    std::atomic<int> at_once{0}, most{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < kShares;) {
        const int now = ++at_once;
        for (int m2 = most.load(); now > m2 && !most.compare_exchange_weak(m2, now);) {
        }
        ++done[i];
        --at_once;
      }
      std::lock_guard<std::mutex> lock(m);
      seen.insert(std::this_thread::get_id());
    };
    run_on_threads(posix_file_system(), 4, work);
    for (size_t i = 0; i < kShares; ++i) ASSERT_EQ(done[i].load(), 1) << "share " << i << " of task " << task;
    EXPECT_LE(most.load(), 4);
  }
  // The caller and at most three helpers, whatever the number of tasks.
  EXPECT_LE(seen.size(), 4u);
}

// Two threads that each start a task take turns; neither waits forever.
TEST(RunOnHelpers, TasksFromTwoThreadsTakeTurns) {
  std::atomic<int> total{0};
  auto many = [&total] {
    for (int task = 0; task < 20; ++task) {
      std::atomic<int> next{0};
      auto work = [&] {
        while (next.fetch_add(1) < 100) ++total;
      };
      run_on_threads(posix_file_system(), 3, work);
    }
  };
  std::thread other(many);
  many();
  other.join();
  EXPECT_EQ(total.load(), 2 * 20 * 100);
}

}  // namespace
}  // namespace ombra
