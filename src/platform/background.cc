#include "platform/background.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "common/ascii.h"
#include "platform/entry_ops.h"
#include "platform/thread_start.h"

namespace ombra {
void Background::stop() {
  wait_all();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Deletion threads still being started are let in before the joins.
    workers_started_.wait(lock, [this] { return starting_workers_ == 0; });
    stopping_ = true;
  }
  work_ready_.notify_all();
  sync_ready_.notify_all();
  rename_ready_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  if (syncer_.joinable()) syncer_.join();
  completion_ready_.notify_all();
  if (completer_.joinable()) completer_.join();
  if (renamer_.joinable()) renamer_.join();
}

// Renames.

bool Background::start_renamer() {
  return renamer_.joinable() || start_thread(fs_, renamer_, [this] { rename_worker(); });
}

void Background::rename(std::string from, std::string to, std::optional<FileIdentity> expected) {
  // Waking the thread costs about as much as the rename itself: it is woken
  // for a batch, or by whatever waits for a rename (wait_for_renames).
  constexpr size_t kBatch = 16;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    renames_.push_back(Rename{std::move(from), std::move(to), std::move(expected)});
    ++renames_asked_;
    wake = renames_.size() >= kBatch;
  }
  if (wake) rename_ready_.notify_one();
}

void Background::keep(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.insert(std::move(name));
}

void Background::rename_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    rename_ready_.wait(lock, [this] { return stopping_ || !renames_.empty(); });
    if (renames_.empty()) return;
    // It stays queued while under way, so that opening either name waits.
    const Rename& r = renames_.front();
    lock.unlock();
    const bool ok = rename_noreplace(fs_, dirfd_, r.from.c_str(), r.to.c_str(), RenameFallback::kPlainRename);
    const int error = errno;
    // Another file may have been moved over the old name since it was read.
    const bool same = !ok || !r.expected || still_the_file(fs_, dirfd_, r.to, *r.expected);
    lock.lock();
    // The entry keeps its old name; whatever bears the new one is not ours.
    try {
      if (!ok) {
        failed_renames_.emplace(r.to, error ? error : EIO);
        unreported_failures_.push_back(FailedRename{r.from, r.to, error ? error : EIO});
      } else if (!same) {
        changed_.insert(r.to);
      }
    } catch (const std::bad_alloc&) {
      memory_failed();
    }
    renames_.pop_front();
    ++renames_done_;
    renames_moved_.notify_all();
  }
}

void Background::wait_for_renames(std::unique_lock<std::mutex>& lock, uint64_t count) {
  if (renames_done_ < count) rename_ready_.notify_one();
  renames_moved_.wait(lock, [this, count] { return renames_done_ >= count; });
}

void Background::wait_renames() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_for_renames(lock, renames_asked_);
}

void Background::hurry_renames() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (renames_done_ == renames_asked_) return;
  }
  rename_ready_.notify_one();
}

void Background::wait_renames_of(const std::optional<std::string>& entry) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (renames_done_ == renames_asked_) return;
  bool touched = !entry;
  for (const Rename& r : renames_) touched = touched || r.from == *entry || r.to == *entry;
  if (touched) wait_for_renames(lock, renames_asked_);
}

std::deque<FailedRename> Background::take_failed_renames() {
  std::deque<FailedRename> failures;
  std::lock_guard<std::mutex> lock(mutex_);
  failures.swap(unreported_failures_);
  return failures;
}

// Deletions.

void Background::remove(Doomed doomed) {
  std::unique_lock<std::mutex> lock(mutex_);
  removing_.insert(upper_copy(doomed.name));
  std::vector<Doomed> one;
  one.push_back(std::move(doomed));
  queue_removals(std::move(one), renames_asked_, lock);
}

bool Background::start_removers(std::unique_lock<std::mutex>& lock) {
  // Where each deletion waits for the device to discard the freed blocks,
  // the device serves many at once: 16 deletions under way took 3000 files
  // in 0.53 s where one at a time took 0.83 s. Threads are added only while
  // deletions wait, so that a small run starts few.
  constexpr size_t kMaxWorkers = 16;
  try {
    workers_.reserve(kMaxWorkers);
  } catch (const std::bad_alloc&) {
    return !workers_.empty() || starting_workers_ > 0;
  }
  const size_t waiting = to_remove_.size();
  const size_t coming = idle_workers_ + starting_workers_;
  const size_t room = kMaxWorkers - std::min(kMaxWorkers, workers_.size() + starting_workers_);
  const size_t wanted = waiting > coming ? std::min(waiting - coming, room) : 0;
  if (wanted > 0) {
    // Started without the lock: each start takes long enough to hold up
    // the run's requests and the threads at work.
    starting_workers_ += wanted;
    lock.unlock();
    std::thread started[kMaxWorkers];
    size_t count = 0;
    while (count < wanted && start_thread(fs_, started[count], [this] { remove_worker(); })) ++count;
    lock.lock();
    for (size_t i = 0; i < count; ++i) workers_.push_back(std::move(started[i]));  // room was reserved
    starting_workers_ -= wanted;
    if (starting_workers_ == 0) workers_started_.notify_all();
  }
  return !workers_.empty() || starting_workers_ > 0;
}

void Background::queue_removals(std::vector<Doomed> names, uint64_t after_renames, std::unique_lock<std::mutex>& lock) {
  size_t queued = 0;
  try {
    for (; queued < names.size(); ++queued) to_remove_.push_back(Removal{names[queued], after_renames});
  } catch (const std::bad_alloc&) {
    // No room in the queue: the rest are deleted here.
    wait_for_renames(lock, after_renames);
    for (size_t i = queued; i < names.size(); ++i) delete_now(names[i], lock);
  }
  if (start_removers(lock)) {
    work_ready_.notify_all();
    return;
  }
  // No thread to be had: the deletions are made here, in order.
  while (!to_remove_.empty()) {
    Removal removal = std::move(to_remove_.front());
    to_remove_.pop_front();
    wait_for_renames(lock, removal.after_renames);
    delete_now(removal.doomed, lock);
  }
}

void Background::delete_now(const Doomed& doomed, std::unique_lock<std::mutex>& lock) {
  const std::string& name = doomed.name;
  if (!memory_failed_ && failed_renames_.count(name) == 0 && changed_.count(name) == 0) {
    lock.unlock();
    // A failed deletion leaves the file for the next run.
    const bool keep = doomed.identity ? !unlink_if_unchanged(fs_, dirfd_, name, *doomed.identity)
                                      : (fs_.unlink_at(doomed.dir >= 0 ? doomed.dir : dirfd_, name.c_str(), 0), false);
    lock.lock();
    if (keep) {
      try {
        changed_.insert(name);
      } catch (const std::bad_alloc&) {
        memory_failed();
      }
    }
  }
  done_removing(name);
}

void Background::remove_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_workers_;
    work_ready_.wait(lock, [this] { return stopping_ || !to_remove_.empty(); });
    --idle_workers_;
    if (to_remove_.empty()) return;
    Removal removal = std::move(to_remove_.front());
    to_remove_.pop_front();
    wait_for_renames(lock, removal.after_renames);
    delete_now(removal.doomed, lock);
  }
}

void Background::wait_deletion_of(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (removing_.count(upper_copy(name)) == 0) return;
  all_done_.wait(lock, [this] { return removing_.empty(); });
}

std::vector<std::string> Background::take_changed() {
  wait_all();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    names.assign(changed_.begin(), changed_.end());
    changed_.clear();
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Syncs and their completion.

void Background::remove_after_sync(int fd, bool sync_directory, std::vector<Doomed> names, SyncSteps steps) {
  queue_sync(SyncRequest{fd, false, sync_directory, std::move(names), 0, std::move(steps)});
}

void Background::remove_after_steps(std::vector<Doomed> names, SyncSteps steps) {
  SyncRequest request{-1, false, false, std::move(names), 0, std::move(steps)};
  request.counted = false;
  queue_sync(std::move(request));
}

void Background::sync_directory_soon(SyncSteps steps, int fd) {
  SyncRequest request{fd, false, true, {}, 0, std::move(steps)};
  request.counted = false;
  queue_sync(std::move(request));
}

bool Background::start_syncer() {
  if (syncer_.joinable()) return true;
  // The completion thread first: the sync thread hands it its requests.
  if (!completer_.joinable() && start_thread(fs_, completer_, [this] { completion_worker(); })) {
    std::lock_guard<std::mutex> lock(mutex_);
    completer_running_ = true;
  }
  return start_thread(fs_, syncer_, [this] { sync_worker(); });
}

void Background::queue_sync(SyncRequest request) {
  const bool threaded = start_syncer();
  std::unique_lock<std::mutex> lock(mutex_);
  for (const Doomed& doomed : request.names) removing_.insert(upper_copy(doomed.name));
  request.after_renames = renames_asked_;
  if (request.counted) ++counted_asked_;
  if (request.sync_directory) ++dir_syncs_asked_;
  // The renames it waits for are made now, while the syncs before it run,
  // rather than once the sync thread comes to it.
  const bool renames_waiting = !request.names.empty() && renames_done_ < renames_asked_;
  if (threaded) {
    syncs_.push_back(std::move(request));
    lock.unlock();
    sync_ready_.notify_one();
    if (renames_waiting) rename_ready_.notify_one();
    return;
  }
  // No thread to be had: served here (no request can be queued before it).
  serve_sync(std::move(request), lock);
}

void Background::start_writeback(int fd) {
  // Only a hint: without a thread to give it, the sync does the work.
  if (!start_syncer()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_.push_back(SyncRequest{fd, true, false, {}, 0, {}});
  }
  sync_ready_.notify_one();
}

void Background::sync_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    sync_ready_.wait(lock, [this] { return stopping_ || !syncs_.empty(); });
    if (syncs_.empty()) return;
    SyncRequest request = std::move(syncs_.front());
    syncs_.pop_front();
    serve_sync(std::move(request), lock);
  }
}

void Background::serve_sync(SyncRequest request, std::unique_lock<std::mutex>& lock) {
  sync_busy_ = true;
  // After a failed sync no later one is made; the completion drops them.
  const bool wanted = sync_error_ == 0 && !sync_failed_;
  if (request.writeback_only) {
    lock.unlock();
    // Only a hint: where the system does not take it, the sync does the work.
    if (wanted) fs_.sync_file_range(request.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    lock.lock();
    sync_busy_ = false;
    if (syncs_.empty()) syncs_idle_.notify_all();
    return;
  }
  int error = wanted ? 0 : ECANCELED;
  if (wanted) {
    if (!request.names.empty()) {
      // The sources to delete bear their new names first; one that a failed
      // rename left under its old name fails the request.
      wait_for_renames(lock, request.after_renames);
      for (const Doomed& doomed : request.names)
        if (auto failed = failed_renames_.find(doomed.name); failed != failed_renames_.end() && error == 0)
          error = failed->second;
    }
    if (error == 0) {
      lock.unlock();
      try {
        if (request.steps.before) error = request.steps.before();
      } catch (const std::bad_alloc&) {
        error = ENOMEM;
      }
      request.steps.before = {};
      if (error == 0 && request.fd >= 0 && fs_.fsync(request.fd) != 0) {
        error = errno ? errno : EIO;
      } else if (error == 0 && request.sync_directory && fs_.fsync(dirfd_) != 0) {
        error = errno ? errno : EIO;
      }
      lock.lock();
    }
    // A directory whose entries did not reach the disk fails every deletion
    // asked for after it, whichever request synced it.
    if (error != 0 && (request.counted || request.sync_directory)) sync_failed_ = true;
  }
  request.error = error;
  sync_busy_ = false;
  if (request.sync_directory) {
    ++dir_syncs_done_;
    counted_moved_.notify_all();
  }
  // The caller's own work after the sync, the count and the deletions run
  // on a thread of their own, so that they overlap the next request's sync.
  bool queued = false;
  if (completer_running_) {
    try {
      completions_.push_back(std::move(request));
      queued = true;
      completion_ready_.notify_one();
    } catch (const std::bad_alloc&) {
    }
  }
  if (!queued) {
    // Requests complete in the order asked: the ones already handed to the
    // completion thread go first, else a wait for this one could return
    // before an earlier one's work is done.
    syncs_idle_.wait(lock, [this] { return completions_.empty() && !completing_; });
    complete_sync(std::move(request), lock);
  }
  if (syncs_.empty()) syncs_idle_.notify_all();
}

void Background::completion_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    completion_ready_.wait(lock, [this] { return (stopping_ && !syncer_running()) || !completions_.empty(); });
    if (completions_.empty()) return;
    SyncRequest request = std::move(completions_.front());
    completions_.pop_front();
    completing_ = true;
    complete_sync(std::move(request), lock);
    completing_ = false;
    if (completions_.empty()) syncs_idle_.notify_all();
  }
}

void Background::complete_sync(SyncRequest request, std::unique_lock<std::mutex>& lock) {
  // Requests complete in the order asked: after one that failed, none counts.
  const bool wanted = sync_error_ == 0;
  int error = request.error;
  if (wanted && error == 0 && request.steps.after) {
    lock.unlock();
    try {
      error = request.steps.after();
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    request.steps = {};  // what the caller's steps hold goes before the request counts as done
    lock.lock();
  }
  request.steps = {};
  if (request.counted) {
    ++counted_done_;
    counted_moved_.notify_all();
  }
  if (wanted && error == 0) {
    if (request.counted) ++syncs_done_;
    if (!request.names.empty()) queue_removals(std::move(request.names), request.after_renames, lock);
  } else {
    if (wanted && sync_error_ == 0 && (request.counted || request.sync_directory)) sync_error_ = error;
    for (const Doomed& doomed : request.names) done_removing(doomed.name);
  }
}

Background::SyncOutcome Background::wait_syncs() {
  std::unique_lock<std::mutex> lock(mutex_);
  syncs_idle_.wait(lock, [this] { return syncs_idle(); });
  SyncOutcome outcome{syncs_done_, sync_error_};
  counted_reported_ = counted_done_;
  syncs_done_ = 0;
  sync_error_ = 0;
  sync_failed_ = false;
  return outcome;
}

uint64_t Background::sync_mark() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counted_asked_;
}

Background::SyncOutcome Background::wait_synced(uint64_t mark) {
  std::unique_lock<std::mutex> lock(mutex_);
  counted_moved_.wait(lock, [&] { return counted_done_ >= mark; });
  // Requests complete in order, and none succeeds after one failed: those
  // up to the mark all succeeded when as many succeeded since the last report.
  const size_t waited = mark > counted_reported_ ? static_cast<size_t>(mark - counted_reported_) : 0;
  if (syncs_done_ < waited) return SyncOutcome{0, sync_error_ ? sync_error_ : EIO};
  syncs_done_ -= waited;
  counted_reported_ += waited;
  return SyncOutcome{waited, 0};
}

void Background::wait_directory_syncs() {
  std::unique_lock<std::mutex> lock(mutex_);
  counted_moved_.wait(lock, [this] { return dir_syncs_done_ >= dir_syncs_asked_; });
}

int Background::sync_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sync_error_;
}

bool Background::changed(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_for_renames(lock, renames_asked_);
  return changed_.count(name) != 0;
}

bool Background::ran_out_of_memory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return memory_failed_;
}

void Background::done_removing(const std::string& name) {
  try {
    removing_.erase(removing_.find(upper_copy(name)));
  } catch (const std::bad_alloc&) {
    // No copy of the name to be had: it is looked for as it is.
    forget_removal(name);
  }
  if (removing_.empty()) all_done_.notify_all();
}

void Background::forget_removal(const std::string& name) {
  for (auto it = removing_.begin(); it != removing_.end(); ++it) {
    if (it->size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = (*it)[i] == static_cast<char>(ascii_upper(static_cast<unsigned char>(name[i])));
    if (same) {
      removing_.erase(it);
      return;
    }
  }
}

void Background::memory_failed() {
  memory_failed_ = true;
  sync_failed_ = true;
  if (sync_error_ == 0) sync_error_ = ENOMEM;
}

void Background::wait_all() {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_for_renames(lock, renames_asked_);
  syncs_idle_.wait(lock, [this] { return syncs_idle(); });
  all_done_.wait(lock, [this] { return removing_.empty(); });
}

// Prefetch.

void Prefetch::read(FileSystem& fs, int dirfd, const std::vector<std::string>& names, size_t head_size) {
  results_.clear();
  // Below a few dozen files the threads cost more than they save.
  constexpr size_t kMinFiles = 32;
  constexpr size_t kFilesPerThread = 64;
  constexpr size_t kMaxThreads = 16;
  if (names.size() < kMinFiles) return;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  // Reading ahead is only a saving: without the memory for it, each file is
  // read when it is asked for.
  try {
    std::vector<Result> results(names.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < names.size();) {
        Result& p = results[i];
        try {
          p.head.resize(head_size);
        } catch (const std::bad_alloc&) {
          continue;  // nothing ready for it
        }
        p.facts_ok = facts_at(fs, dirfd, names[i], &p.facts);
        p.facts_ready = true;
        int fd = open_regular(fs, dirfd, names[i]);
        p.head_length = fd < 0 ? -1 : read_fd_head(fs, fd, p.head.data(), head_size);
        p.head_ready = true;
        p.probe_ok = fd >= 0 && probe_fd(fs, fd, &p.probe);
        p.probe_ready = true;
        if (fd >= 0) fs.close(fd);
      }
    };
    run_on_threads(fs, std::min({kMaxThreads, cores, names.size() / kFilesPerThread + 1}), work);
    for (size_t i = 0; i < names.size(); ++i)
      if (results[i].facts_ready) results_.emplace(names[i], std::move(results[i]));
  } catch (const std::bad_alloc&) {
    results_.clear();
  }
}

std::optional<bool> Prefetch::take_facts(const std::string& entry, FileFacts* out) {
  auto it = results_.find(entry);
  if (it == results_.end() || !it->second.facts_ready) return std::nullopt;
  it->second.facts_ready = false;
  if (it->second.facts_ok) *out = it->second.facts;
  return it->second.facts_ok;
}

std::optional<long> Prefetch::take_head(const std::string& entry, void* dst, size_t size) {
  auto it = results_.find(entry);
  if (it == results_.end() || !it->second.head_ready || it->second.head.size() < size) return std::nullopt;
  Result& p = it->second;
  long got = std::min(p.head_length, static_cast<long>(size));
  if (got > 0) std::memcpy(dst, p.head.data(), static_cast<size_t>(got));
  p.head_ready = false;
  return got;
}

std::optional<bool> Prefetch::take_probe(const std::string& entry, WriteProbe* out) {
  auto it = results_.find(entry);
  if (it == results_.end() || !it->second.probe_ready) return std::nullopt;
  it->second.probe_ready = false;
  if (it->second.probe_ok) *out = it->second.probe;
  return it->second.probe_ok;
}

}  // namespace ombra
