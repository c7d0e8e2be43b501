#include "run/sources_ahead.h"

#include <cerrno>
#include <new>
#include <utility>

#include "common/file_roles.h"
#include "platform/file_identity.h"

namespace ombra {

namespace {

// Whether the file a name denotes now, `now`, is the one opened ahead as
// `then`, unwritten since: a writer that appended to it or wrote it over
// meanwhile may have done so after its bytes were read ahead, and the
// stream would hand out what the file no longer holds.
bool unwritten_since(const FileIdentity& now, const FileIdentity& then) {
  return same_inode(now, then) && now.size == then.size && now.modified_seconds == then.modified_seconds &&
         now.modified_nanoseconds == then.modified_nanoseconds;
}

}  // namespace

SourcesAhead::~SourcesAhead() {
  for (const Ahead& ahead : ahead_) drop(ahead);
}

void SourcesAhead::drop(const Ahead& ahead) {
  if (ahead.slot >= 0) reader_->give_back(ahead.slot);  // the thread is done with it first
  dir_.fs().close(ahead.fd);
}

SourcesAhead::Opened SourcesAhead::open(const CatalogueEntry& entry, const std::string& packet,
                                        FileIdentity* identity) {
  // Entries passed over meanwhile (none, as the walk goes in the same
  // order) are closed.
  while (!ahead_.empty() && ahead_.front().entry < &entry) {
    drop(ahead_.front());
    ahead_.pop_front();
  }
  if (!ahead_.empty() && ahead_.front().entry == &entry) {
    Ahead ahead = std::move(ahead_.front());
    ahead_.pop_front();
    FileIdentity now;
    if (dir_.identity(packet, &now) && unwritten_since(now, ahead.identity)) {
      *identity = std::move(ahead.identity);
      if (ahead.slot < 0) return Opened{ahead.fd, nullptr, -1};
      return Opened{ahead.fd, &reader_->take(ahead.slot), ahead.slot};
    }
    drop(ahead);  // the name went elsewhere, or the file changed, since
  }
  Opened opened;
  opened.fd = dir_.open_read(packet, identity);
  return opened;
}

void SourcesAhead::give_back(const Opened& opened) {
  if (opened.slot >= 0) reader_->give_back(opened.slot);
}

void SourcesAhead::open_next(const DirectoryTable& table, const CatalogueEntry& entry, uint32_t signature,
                             const char* ext, uint64_t size) {
  if (!reader_ || size < kWorthReadingAhead || reader_->free_slots() < ReadAhead::kSlots / 2) return;
  const CatalogueEntry* end = table.entries + table.count;
  const CatalogueEntry* at = next_ && next_ > &entry ? next_ : &entry + 1;
  bool asked = false;
  for (; at < end && reader_->free_slots() > 0; ++at) {
    if (at->name[0] == 0 || (signature != 0 && at->signature != signature)) continue;
    Ahead ahead{at, -1, {}, -1};
    const int saved = errno;
    ahead.fd = dir_.open_read(packet_name(at->name, ext), &ahead.identity);
    errno = saved;
    if (ahead.fd < 0) continue;  // tried again at its turn
    ahead.slot = reader_->ask(ahead.fd, ahead.identity.size);
    try {
      ahead_.push_back(std::move(ahead));
    } catch (const std::bad_alloc&) {
      drop(ahead);  // its descriptor and slot (plain numbers) survive the move; the rest are opened at their turn
      ++at;
      break;
    }
    asked = true;
    if (ahead.slot < 0) {
      ++at;
      break;  // no room to read it ahead: the rest wait for their turn
    }
  }
  next_ = at;
  if (asked) reader_->go();
}

}  // namespace ombra
