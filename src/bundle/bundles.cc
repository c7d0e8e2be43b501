#include "bundle/bundles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bundle/archive_end.h"
#include "bundle/archive_reader.h"
#include "bundle/bundle_name.h"
#include "bundle/unpack_record.h"
#include "common/crc32.h"
#include "common/line_printer.h"
#include "dir/leftovers.h"
#include "packet/packet_format.h"
#include "platform/directory.h"
#include "platform/file_identity.h"
#include "platform/file_ops.h"
#include "platform/file_system_sync.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/state_directory.h"
#include "platform/thread_start.h"

namespace ombra {
namespace {

// A bundle gives out at most this many times its own size in packets, and a
// little more, so a small archive cannot fill the disk: packets compress a
// few times over, a member that inflates a hundredfold is no mail.
constexpr uint64_t kMaxRatio = 100;
constexpr uint64_t kRatioSlack = uint64_t{1} << 20;
constexpr size_t kChunk = 65536;
// Packets written before they are synced and named together.
constexpr size_t kMaxPending = 64;
constexpr size_t kSyncThreads = 16;
// Bundles unpacked under one record, whose syncs they share. Where one sync
// of the file system covers a whole batch, a batch holds no open packet and
// costs the same few syncs however large: it is larger.
struct BatchSize {
  size_t bundles, packets;
};
constexpr BatchSize kBatchEach{16, 256};
constexpr BatchSize kBatchWhole{64, 1024};
// Bundles of such a batch unpacked at once: inflating is most of the work.
constexpr size_t kUnpackThreads = 8;

constexpr const char* kEncrypted = "encrypted member";
constexpr const char* kNoPacket = "a member is no type-2 packet";
constexpr const char* kTooLarge = "a member is larger than its compressed size allows";
constexpr const char* kNoRoom = "a member is larger than the room left on the disk";
constexpr const char* kChanged = "it changed while it was read";

// Whether `now` is the bundle as it was when it was read: the same file,
// neither written nor changed since.
bool same_bundle(const FileIdentity& now, const FileIdentity& read) {
  return now.device == read.device && now.inode == read.inode && now.size == read.size &&
         now.modified_seconds == read.modified_seconds && now.modified_nanoseconds == read.modified_nanoseconds &&
         now.change_seconds == read.change_seconds && now.change_nanoseconds == read.change_nanoseconds;
}
constexpr const char* kEmpty = "no packet in it";

// The CRC-32 of the first `size` bytes of the open file `fd`; false on a
// short read.
bool checksum_of(FileSystem& fs, int fd, uint64_t size, uint32_t* out) {
  std::vector<char> chunk(kChunk);
  uint32_t reg = kCrcStart;
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    if (read_at(fs, fd, at, chunk.data(), n) != static_cast<long>(n)) return false;
    reg = crc32_update(reg, chunk.data(), n);
    at += n;
  }
  *out = reg;
  return true;
}

struct Bundle {
  std::string name;
  uint32_t stamp = 0;
  FileFacts facts;
  std::vector<std::string> other_names;  // of the same file, bundle names too
};

// The bundles of the directory, oldest first: stamp, then name. Names that
// share one file are one bundle, under the first of them.
std::vector<Bundle> list_bundles(Directory& dir) {
  const std::vector<DirListing> entries =
      dir.listed_where([](std::string_view name) { return is_bundle_name(std::string(name)); });
  std::vector<Bundle> bundles;
  for (const DirListing& e : entries) {
    FileFacts facts;
    if (e.regular && is_bundle_name(e.name) && dir.facts(e.name, &facts))
      bundles.push_back({e.name, facts.stamp, facts, {}});
  }
  std::sort(bundles.begin(), bundles.end(), [](const Bundle& a, const Bundle& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
  });
  std::vector<Bundle> files;
  std::map<std::pair<uint64_t, uint64_t>, size_t> linked;  // by device and inode: its place in `files`
  for (Bundle& b : bundles) {
    if (b.facts.links > 1) {
      const auto [first, fresh] = linked.try_emplace({b.facts.device, b.facts.inode}, files.size());
      if (!fresh) {
        files[first->second].other_names.push_back(std::move(b.name));
        continue;
      }
    }
    files.push_back(std::move(b));
  }
  return files;
}

// Whether files can be written without a name and named once whole.
bool unnamed_files_work(Directory& dir) {
  const int fd = dir.create_unnamed();
  if (fd < 0) return false;
  OutputFile probe;
  probe.attach(dir.fs(), fd, nullptr);
  probe.abandon();
  return true;
}

/// What one thread unpacks with: the bytes read from a member, and the
/// buffer of the packet being written where each is closed once written.
struct Buffers {
  std::vector<unsigned char> in = std::vector<unsigned char>(kChunk);
  std::vector<unsigned char> out = std::vector<unsigned char>(OutputFile::kBufferSize);
};

/// One bundle of a batch: what it is, what it gives, and how it ended.
struct Work {
  std::string name;
  InputFile source;  // holds the bundle's descriptor open until the end
  int fd = -1;
  FileIdentity identity;
  uint32_t crc = 0;  // of all its bytes, by which the record knows it
  uint64_t limit = 0;
  uint64_t total = 0;                // bytes unpacked so far
  std::optional<uint64_t> room;      // on the disk when it was surveyed
  std::vector<std::string> names;    // the packets it gives, in order
  std::vector<std::string> written;  // those named so far
  std::vector<std::string> other_names;  // of the same file: they go with it
  std::string refusal;               // why it is kept; empty while it goes on
  bool being_written = false;        // kept for a later run, as another process still writes it
  bool deleted = false;
  std::string failed_file;  // a write that failed while bundles were unpacked at once
  int failed_error = 0;
};

/// Unpacks a few bundles under one record, so that the syncs that make
/// their packets, names and deletions durable are shared among them. With
/// `whole`, one sync of the file system makes every packet and its name
/// durable at once: each is written under its name from the start and
/// closed, none is synced on its own. Without it, each packet is synced
/// and (`unnamed`) named only then.
class Batch {
 public:
  Batch(const PacketFiles& files, StateDirectory& state, LinePrinter& out, UnpackStop& stop, bool unnamed,
        FileSystemSync* whole, uint32_t& next, int64_t started_at)
      : files_(files),
        dir_(files.dir),
        state_(state),
        out_(out),
        stop_(stop),
        unnamed_(unnamed && !whole),
        whole_(whole),
        next_(next),
        started_at_(started_at) {}

  size_t bundles() const { return works_.size(); }
  size_t packets() const { return packets_; }

  /// Reads the headers of bundle `name`: a bundle refused for what they say
  /// costs no write at all. A file that is no archive is passed over.
  void add(const Bundle& bundle) {
    auto w = std::make_unique<Work>();
    w->name = bundle.name;
    w->other_names = bundle.other_names;
    w->fd = dir_.open_read(bundle.name);
    if (w->fd < 0) return keep(std::move(w), std::strerror(errno));
    w->source.attach(dir_.fs(), w->fd, nullptr);
    if (!identify_file(dir_.fs(), w->fd, &w->identity)) return keep(std::move(w), std::strerror(errno));
    if (!checksum_of(dir_.fs(), w->fd, w->identity.size, &w->crc))
      return keep(std::move(w), std::strerror(errno ? errno : EIO));
    w->limit = w->identity.size * kMaxRatio + kRatioSlack;
    // The room the bundles before it in the batch will take is not there.
    w->room = free_room(dir_.fs(), dir_.fd());
    if (w->room) *w->room = *w->room > reserved_ ? *w->room - reserved_ : 0;
    size_t count = 0;
    uint64_t declared = 0;
    std::string refusal;
    switch (survey(*w, &count, &declared, &refusal)) {
      case Survey::kNotArchive:
        return;  // a file of that name that is no archive is not ours to touch
      case Survey::kBeingWritten:
        w->being_written = true;
        return keep(std::move(w), "it is being written");
      case Survey::kRefused:
        return keep(std::move(w), refusal);
      case Survey::kFine:
        break;
    }
    for (size_t i = 0; i < count; ++i) w->names.push_back(free_packet_name(files_, next_));
    packets_ += count;
    reserved_ += declared;
    works_.push_back(std::move(w));
  }

  /// Unpacks the bundles taken in and reports each, in order.
  void run() {
    if (live() && write_record() && extract_all() && (whole_ ? sync_whole() : settle_pending()) &&
        delete_bundles()) {
      if (recorded_) state_.remove_file(record_dir_, kUnpackRecordName);
      recorded_ = false;
    }
    report();
  }

 private:
  enum class Survey { kFine, kNotArchive, kBeingWritten, kRefused };

  // A bundle another process still writes: one it holds open for writing,
  // where the system tells, or one that changed less than ten minutes before
  // the run started (and not after the moment it is looked at: a time ahead
  // of the clock is the sender's) and does not end where its format says an
  // archive ends.
  bool being_written(const Work& w) {
    WriteProbe probe;
    if (!dir_.probe_writing(w.name, &probe)) return false;
    if (probe.held_for_writing) return true;
    if (!probe.written_recently(started_at_)) return false;
    const uint64_t size = w.identity.size;
    std::string head(static_cast<size_t>(std::min<uint64_t>(size, kArchiveHeadBytes)), '\0');
    std::string tail(static_cast<size_t>(std::min<uint64_t>(size, kArchiveTailBytes)), '\0');
    if (read_at(dir_.fs(), w.fd, 0, head.data(), head.size()) != static_cast<long>(head.size()) ||
        read_at(dir_.fs(), w.fd, size - tail.size(), tail.data(), tail.size()) != static_cast<long>(tail.size()))
      return true;  // shorter than it was a moment ago: still changing
    return !archive_ended(head, tail, size);
  }

  Survey survey(Work& w, size_t* count, uint64_t* declared, std::string* refusal) {
    ArchiveReader reader;
    const ArchiveReader::Opened opened = reader.open(dir_.fs(), w.fd);
    if (opened != ArchiveReader::Opened::kNotArchive && being_written(w)) return Survey::kBeingWritten;
    switch (opened) {
      case ArchiveReader::Opened::kArchive:
        break;
      case ArchiveReader::Opened::kNotArchive:
        return Survey::kNotArchive;
      case ArchiveReader::Opened::kError:
        *refusal = reader.error();
        return Survey::kRefused;
    }
    ArchiveReader::Member m;
    for (;;) {
      const ArchiveReader::Next n = reader.next(&m);
      // An archive of no packet is no mail: it is kept for the sysop.
      if (n == ArchiveReader::Next::kEnd) return *count ? Survey::kFine : (*refusal = kEmpty, Survey::kRefused);
      if (n == ArchiveReader::Next::kError) return *refusal = reader.error(), Survey::kRefused;
      if (m.encrypted) return *refusal = kEncrypted, Survey::kRefused;
      if (!m.regular) continue;
      ++*count;
      if (!m.size) continue;
      if (*m.size < kEmptyPacketSize) return *refusal = kNoPacket, Survey::kRefused;
      *declared += *m.size;
      if (*declared > w.limit) return *refusal = kTooLarge, Survey::kRefused;
      if (w.room && *declared > *w.room) return *refusal = kNoRoom, Survey::kRefused;
    }
  }

  // A bundle refused before anything was written for it.
  void keep(std::unique_ptr<Work> w, const std::string& reason) {
    w->refusal = reason;
    works_.push_back(std::move(w));
  }

  bool live() const {
    for (const auto& w : works_)
      if (w->refusal.empty()) return true;
    return false;
  }

  bool write_record() {
    UnpackRecord record;
    for (const auto& w : works_)
      if (w->refusal.empty()) record.bundles.push_back({w->name, w->identity.size, w->crc, unnamed_, w->names});
    // The state directory is the run's own: a record left in it is one that
    // recovery dealt with already, or could not remove, and is replaced.
    record_dir_ = state_.ready();
    if (record_dir_ < 0) return stop(kUnpackRecordName, errno);
    int fd = state_.create_file(record_dir_, kUnpackRecordName);
    if (fd < 0 && errno == EEXIST && state_.remove_file(record_dir_, kUnpackRecordName))
      fd = state_.create_file(record_dir_, kUnpackRecordName);
    if (fd < 0) return stop(kUnpackRecordName, errno);
    recorded_ = true;
    OutputFile out;
    out.attach(dir_.fs(), fd, nullptr);
    const std::string bytes = encode_record(record);
    if (!out.write(bytes.data(), bytes.size()) || !out.sync() || !out.close())
      return stop(kUnpackRecordName, out.error());
    if (!state_.sync(record_dir_)) return stop(kUnpackRecordName, errno);
    return true;
  }

  bool extract_all() {
    if (whole_) return extract_together();
    Buffers buffers;
    // A refused bundle ends only its own unpacking; a stop ends them all.
    for (const auto& w : works_)
      if (w->refusal.empty() && !extract(*w, buffers) && stopped_) return false;
    return true;
  }

  // Where no packet waits for a sync of its own, the bundles are unpacked on
  // a few threads at once, each on one at a time. A failed write is kept
  // with its bundle, the others end at their next member, and the unpacking
  // stops once all have: with the first failure in the bundles' order.
  bool extract_together() {
    std::vector<Work*> live;
    for (const auto& w : works_)
      if (w->refusal.empty()) live.push_back(w.get());
    std::atomic<size_t> next{0};
    std::mutex failing;
    std::exception_ptr thrown;
    auto work = [&] {
      try {
        Buffers buffers;
        for (size_t i; !failed_.load() && (i = next.fetch_add(1)) < live.size();) extract(*live[i], buffers);
      } catch (...) {
        // Memory ran out: the run's thread ends the run as it would have.
        std::lock_guard<std::mutex> lock(failing);
        if (!thrown) thrown = std::current_exception();
        failed_.store(true);
      }
    };
    together_ = true;
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    run_on_threads(dir_.fs(), std::min({kUnpackThreads, cores, live.size()}), work);
    together_ = false;
    if (thrown) std::rethrow_exception(thrown);
    for (const Work* w : live)
      if (w->failed_error) return stop(w->failed_file.c_str(), w->failed_error);
    return true;
  }

  // The second pass writes the regular members, in order, under the names
  // given. False when a write failed.
  bool extract(Work& w, Buffers& buffers) {
    ArchiveReader reader;
    if (reader.open(dir_.fs(), w.fd) != ArchiveReader::Opened::kArchive) return refuse(w, kChanged);
    size_t index = 0;
    ArchiveReader::Member m;
    for (;;) {
      const ArchiveReader::Next n = reader.next(&m);
      if (n == ArchiveReader::Next::kEnd) break;
      if (n == ArchiveReader::Next::kError) return refuse(w, reader.error());
      if (m.encrypted || (m.regular && index >= w.names.size())) return refuse(w, kChanged);
      if (!m.regular) continue;
      if (!write_member(w, reader, w.names[index++], buffers)) return !stopped_ && !w.failed_error;
      if (pending_.size() >= kMaxPending && !settle_pending()) return false;
      if (failed_.load()) return false;  // another bundle's write failed
      if (!w.refusal.empty()) return true;
    }
    if (index != w.names.size()) return refuse(w, kChanged);
    return true;
  }

  // False when the member ends the bundle's unpacking (refused, or a write
  // failed).
  bool write_member(Work& w, ArchiveReader& reader, const std::string& name, Buffers& buffers) {
    std::vector<unsigned char>& buffer = buffers.in;
    int fd;
    {
      std::lock_guard<std::mutex> lock(dir_lock_);
      fd = unnamed_ ? dir_.create_unnamed() : dir_.create_new(name);
      if (fd >= 0 && !unnamed_) w.written.push_back(name);
    }
    if (fd < 0) return errno == EEXIST ? refuse(w, std::strerror(errno)) : fail(w, name.c_str(), errno);
    OutputFile single;
    if (!whole_) pending_.push_back({&w, name, std::make_unique<OutputFile>()});
    OutputFile& out = whole_ ? single : *pending_.back().file;
    out.attach(dir_.fs(), fd, whole_ ? buffers.out.data() : nullptr);
    unsigned char head[kPacketHeaderSize] = {};
    uint64_t size = 0;
    for (;;) {
      const long got = reader.read(buffer.data(), buffer.size());
      if (got < 0) return refuse(w, reader.error());
      if (got == 0) break;
      const size_t n = static_cast<size_t>(got);
      if (size < sizeof head) std::memcpy(head + size, buffer.data(), std::min<uint64_t>(n, sizeof head - size));
      size += n;
      w.total += n;
      if (w.total > w.limit) return refuse(w, kTooLarge);
      if (w.room && w.total > *w.room) return refuse(w, kNoRoom);
      if (!out.write(buffer.data(), n)) return fail(w, name.c_str(), out.error());
    }
    if (size < kEmptyPacketSize || !is_type2_packet(head)) return refuse(w, kNoPacket);
    // The packet takes the bundle's time, so the catalogue keeps the order
    // of arrival; the writes are flushed first, as each would change it.
    if (!out.flush()) return fail(w, name.c_str(), out.error());
    if (!set_write_time(dir_.fs(), out.fd(), w.identity.modified_seconds, w.identity.modified_nanoseconds))
      return fail(w, name.c_str(), errno);
    if (!out.start_writeback()) return fail(w, name.c_str(), out.error());
    if (whole_ && !out.close()) return fail(w, name.c_str(), out.error());
    return true;
  }

  // A write of `file`, a packet of `w`, failed: the unpacking stops, at once
  // or, while bundles are unpacked together, once every one has ended.
  bool fail(Work& w, const char* file, int error) {
    if (!together_) return stop(file, error);
    w.failed_file = file;
    w.failed_error = error;
    failed_.store(true);
    return false;
  }

  // Every packet of the batch is written and named: one sync of the file
  // system makes their bytes and their entries durable. A failure it tells
  // may be of any of them.
  bool sync_whole() {
    if (!whole_->sync()) return stop(last_packet().c_str(), errno);
    return true;
  }

  // Syncs the packets written, all at once, and names them in order. Their
  // writes are under way by now, and the device takes the flushes of
  // syncs made together as one.
  bool settle_pending() {
    std::vector<OutputFile*> files;
    for (Pending& p : pending_)
      if (p.owner->refusal.empty()) files.push_back(p.file.get());
    const std::vector<bool> synced = sync_files(files, kSyncThreads);
    size_t k = 0;
    for (Pending& p : pending_) {
      if (!p.owner->refusal.empty()) continue;  // taken back already
      if (!synced[k++]) return stop(p.name.c_str(), p.file->error());
      if (unnamed_) {
        if (!dir_.link_unnamed(p.file->fd(), p.name)) {
          if (errno != EEXIST) return stop(p.name.c_str(), errno);
          refuse(*p.owner, std::strerror(errno));
          continue;
        }
        p.owner->written.push_back(p.name);
      }
      if (!p.file->close()) return stop(p.name.c_str(), p.file->error());
    }
    pending_.clear();
    return true;
  }

  // Every packet is whole and named: the bundles go once their entries are
  // on the disk, and the record once the deletions are.
  bool delete_bundles() {
    if (!whole_ && !dir_.sync()) return stop(last_packet().c_str(), errno);
    for (const auto& w : works_) {
      if (!w->refusal.empty()) continue;
      // Still the file that was read, under its name and through the open
      // descriptor: a bundle written over in place keeps its name, inode and
      // perhaps its size, but not its change time.
      FileIdentity by_name, by_fd;
      if (!identify_entry(dir_.fs(), dir_.fd(), w->name.c_str(), &by_name) ||
          !identify_file(dir_.fs(), w->fd, &by_fd) || !same_bundle(by_name, w->identity) ||
          !same_bundle(by_fd, w->identity)) {
        refuse(*w, kChanged);
        continue;
      }
      // Its other names go first, each while it is that file: were the run
      // to stop between, the name left is the one the record knows.
      for (const std::string& other : w->other_names) {
        FileIdentity linked;
        if (identify_entry(dir_.fs(), dir_.fd(), other.c_str(), &linked) && same_inode(linked, by_fd))
          dir_.remove(other);
      }
      if (!dir_.remove(w->name)) {
        refuse(*w, std::strerror(errno));
        continue;
      }
      w->deleted = true;  // its packets are the bundle's now
    }
    if (!dir_.sync()) {
      // The record stays: the next run keeps the packets of a bundle whose
      // deletion reached the disk after all, and takes back the others.
      recorded_ = false;
      return stop(last_packet().c_str(), errno);
    }
    return true;
  }

  std::string last_packet() const {
    for (auto w = works_.rbegin(); w != works_.rend(); ++w)
      if (!(*w)->written.empty()) return (*w)->written.back();
    return kUnpackRecordName;
  }

  // Removes what a bundle gave so far; it stays as it is. Returns false, as
  // the bundle's unpacking ends.
  bool refuse(Work& w, const std::string& reason) {
    if (w.refusal.empty()) w.refusal = reason;
    take_back(w);
    return false;
  }

  void take_back(Work& w) {
    std::lock_guard<std::mutex> lock(dir_lock_);
    for (const std::string& p : w.written) dir_.remove(p);
    if (!w.written.empty()) dir_.sync();
    w.written.clear();
  }

  // A write failed: the disk is full, or failing. The packets of every
  // bundle not yet deleted are taken back, nothing more is unpacked and no
  // group starts.
  bool stop(const char* file, int error) {
    stopped_ = true;
    report();
    console_print(out_, LineKind::kError, "Error writing %s: %s\r\n", file, std::strerror(error));
    pending_.clear();
    for (const auto& w : works_)
      if (!w->deleted) take_back(*w);
    if (recorded_) state_.remove_file(record_dir_, kUnpackRecordName);
    recorded_ = false;
    // Without room or inodes the packets already there still merge, which
    // frees inodes; any other failure stops the run.
    stop_ = error == ENOSPC || error == EDQUOT ? UnpackStop::kNoRoom : UnpackStop::kFailed;
    return false;
  }

  // One line for each bundle, in order; after a stop, for those refused.
  void report() {
    for (; reported_ < works_.size(); ++reported_) {
      const Work& w = *works_[reported_];
      if (w.being_written) {
        console_print(out_, LineKind::kWarning, "Skipped %s: it is being written\r\n", w.name.c_str());
      } else if (!w.refusal.empty()) {
        console_print(out_, LineKind::kWarning, "Cannot unpack %s: %s\r\n", w.name.c_str(), w.refusal.c_str());
      } else if (w.deleted) {
        console_print(out_, LineKind::kEvent, "Unpacked %s: %lu packets\r\n", w.name.c_str(),
                      static_cast<unsigned long>(w.names.size()));
      }
    }
  }

  struct Pending {
    Work* owner;
    std::string name;
    std::unique_ptr<OutputFile> file;
  };

  const PacketFiles files_;
  Directory& dir_;
  StateDirectory& state_;
  int record_dir_ = -1;  // the state directory the record is in
  LinePrinter& out_;
  UnpackStop& stop_;
  const bool unnamed_;
  FileSystemSync* const whole_;  // the packets' sync, or none: each is synced
  uint32_t& next_;
  const int64_t started_at_;
  std::vector<std::unique_ptr<Work>> works_;
  size_t packets_ = 0;
  uint64_t reserved_ = 0;  // bytes the bundles taken in declare
  std::vector<Pending> pending_;  // written, not yet synced and named
  bool recorded_ = false;
  bool stopped_ = false;
  bool together_ = false;          // bundles are being unpacked on several threads
  std::atomic<bool> failed_{false};  // a write of one of them failed
  std::mutex dir_lock_;            // the directory is changed by one of them at a time
  size_t reported_ = 0;
};

// Whether the packet file `name` holds the bytes of the member the reader
// is at: all of them, or (`or_beginning`) a beginning of them.
bool holds_member(Directory& dir, const std::string& name, ArchiveReader& reader, bool or_beginning) {
  const int fd = dir.open_read(name);
  if (fd < 0) return false;
  FileIdentity id;
  bool same = identify_file(dir.fs(), fd, &id);
  std::vector<char> member(kChunk), packet(kChunk);
  uint64_t at = 0;
  while (same) {
    const long got = reader.read(member.data(), member.size());
    if (got <= 0) {
      same = got == 0;
      break;
    }
    const size_t n = static_cast<size_t>(got);
    const size_t have = at >= id.size ? 0 : static_cast<size_t>(std::min<uint64_t>(n, id.size - at));
    if (have && (read_at(dir.fs(), fd, at, packet.data(), have) != static_cast<long>(have) ||
                 std::memcmp(packet.data(), member.data(), have) != 0))
      same = false;
    at += n;
  }
  close_file(dir.fs(), fd);
  return same && (id.size == at || (or_beginning && id.size < at));
}

// The packets of a recorded bundle that is still there, the same bytes,
// are removed when they hold what its members hold: the bundle gives them
// again. Those of a bundle that is gone were whole before it was deleted,
// and stay; so does any file of a packet's name that holds other bytes.
void take_back_recorded(Directory& dir, const UnpackRecord::Bundle& b) {
  const int fd = dir.open_read(b.name);
  if (fd < 0) return;
  FileIdentity now;
  uint32_t crc = 0;
  ArchiveReader reader;
  if (!identify_file(dir.fs(), fd, &now) || now.size != b.size || !checksum_of(dir.fs(), fd, b.size, &crc) ||
      crc != b.crc || reader.open(dir.fs(), fd) != ArchiveReader::Opened::kArchive) {
    close_file(dir.fs(), fd);
    return;
  }
  ArchiveReader::Member m;
  for (size_t index = 0; index < b.packets.size() && reader.next(&m) == ArchiveReader::Next::kMember;) {
    if (!m.regular) continue;
    const std::string& p = b.packets[index++];
    // A packet named from the start may have been cut short by the crash.
    if (dir.exists(p) && holds_member(dir, p, reader, !b.named_whole)) dir.remove(p);
  }
  close_file(dir.fs(), fd);
}

// Far beyond any record a run writes: about a thousand packets' names and
// 64 bundles'.
constexpr uint64_t kMaxRecord = 16u << 20;

// Takes back what the unpack record of the state directory `state_fd` says.
bool recover_from(Directory& dir, StateDirectory& state, int state_fd) {
  std::string bytes;
  if (!state.read_file(state_fd, kUnpackRecordName, &bytes, kMaxRecord)) return true;
  UnpackRecord record;
  switch (decode_record(bytes, &record)) {
    case RecordState::kNotOurs:
      return true;
    case RecordState::kCut:
      break;  // it never reached the disk whole, so no packet was named after it
    case RecordState::kWhole:
      for (const UnpackRecord::Bundle& b : record.bundles) take_back_recorded(dir, b);
      // Packets taken back may come again at a power loss: the record stays
      // until their removal is on the disk.
      if (!dir.sync()) return false;
      break;
  }
  state.remove_file(state_fd, kUnpackRecordName);
  state.sync(state_fd);
  return true;
}

}  // namespace

bool recover_unpacking(Directory& dir, StateDirectory& state) {
  const size_t directories = state.open_existing();
  bool synced = true;
  for (size_t i = 0; i < directories; ++i) synced = recover_from(dir, state, state.existing_fd(i)) && synced;
  return synced;
}

void unpack_bundles(const PacketFiles& files, StateDirectory& state, LinePrinter& out, UnpackStop& stop,
                    int64_t started_at) {
  const std::vector<Bundle> bundles = list_bundles(files.dir);
  if (bundles.empty()) return;
  // The sync of the file system is opened before anything is written, so
  // that every failed write-back of the packets is told to it.
  FileSystemSync whole(files.dir.fs());
  FileSystemSync* const shared = whole.open(files.dir.fd()) ? &whole : nullptr;
  const bool unnamed = !shared && unnamed_files_work(files.dir);
  const BatchSize size = shared ? kBatchWhole : kBatchEach;
  uint32_t next = 0;
  for (size_t i = 0; i < bundles.size() && stop == UnpackStop::kNone;) {
    Batch batch(files, state, out, stop, unnamed, shared, next, started_at);
    while (i < bundles.size() && batch.bundles() < size.bundles && batch.packets() < size.packets)
      batch.add(bundles[i++]);
    batch.run();
  }
}

}  // namespace ombra
