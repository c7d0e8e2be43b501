/*
 * Keeps the descriptors held for sources within a budget shared by the whole process. hold takes a
 * slot in g_held before it makes the object, and close gives the slot back.
 */
#include "platform/held_file.h"

#include <sys/resource.h>

#include <atomic>
#include <new>

namespace ombra {
namespace {

std::atomic<long> g_held{0};
std::atomic<long> g_budget{256};  // until allow_many says more

}  // namespace

void HeldFile::allow_many() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // The other half stays for the run's own files, its threads' and the
  // archive library's.
  const long usable = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long>(limit.rlim_cur);
  g_budget = usable / 2;
}

std::shared_ptr<const HeldFile> HeldFile::hold(FileSystem& fs, int fd) {
  // fetch_add gives the count before this call: at a budget of 256, with 256 held, the next call
  // sees 256 and is refused. Counting first keeps two threads from both taking the last slot.
  if (g_held.fetch_add(1) >= g_budget) {
    g_held.fetch_sub(1);
    fs.close(fd);
    return nullptr;
  }
  try {
    return std::make_shared<const HeldFile>(fs, fd);
  } catch (const std::bad_alloc&) {
    g_held.fetch_sub(1);
    fs.close(fd);
    return nullptr;
  }
}

void HeldFile::close() const {
  // The exchange hands the descriptor to one caller, so an early close and the destructor together
  // close it once.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  fs_.close(fd);
  g_held.fetch_sub(1);
}

}  // namespace ombra
