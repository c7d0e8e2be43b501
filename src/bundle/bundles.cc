#include "bundle/bundles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bundle/archive_reader.h"
#include "bundle/bundle_name.h"
#include "bundle/unpack_record.h"
#include "dir/leftovers.h"
#include "packet/packet_format.h"
#include "platform/file_identity.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "run/run.h"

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

constexpr const char* kEncrypted = "encrypted member";
constexpr const char* kNoPacket = "a member is no type-2 packet";
constexpr const char* kTooLarge = "a member is larger than its compressed size allows";
constexpr const char* kNoRoom = "a member is larger than the room left on the disk";
constexpr const char* kChanged = "it changed while it was read";
constexpr const char* kEmpty = "no packet in it";

struct Bundle {
  std::string name;
  uint32_t stamp = 0;
};

// The bundles of the directory, oldest first: stamp, then name.
std::vector<Bundle> list_bundles(Run& run) {
  std::vector<DirListing> entries;
  run.platform.dir.list(entries);
  std::vector<Bundle> bundles;
  for (const DirListing& e : entries) {
    FileFacts facts;
    if (e.regular && is_bundle_name(e.name) && run.platform.dir.facts(e.name, &facts))
      bundles.push_back({e.name, facts.stamp});
  }
  std::sort(bundles.begin(), bundles.end(), [](const Bundle& a, const Bundle& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
  });
  return bundles;
}

// Whether files can be written without a name and named once whole.
bool unnamed_files_work(Directory& dir) {
  const int fd = dir.create_unnamed();
  if (fd < 0) return false;
  OutputFile probe;
  probe.attach(fd, nullptr);
  probe.abandon();
  return true;
}

/// The unpacking of one bundle: what it was, what it gave, and how it ends.
class Unpacker {
 public:
  Unpacker(Run& run, const std::string& name, bool unnamed, uint32_t& next)
      : run_(run), dir_(run.platform.dir), name_(name), unnamed_(unnamed), next_(next) {}

  void run() {
    const int fd = dir_.open_read(name_);
    if (fd < 0) return refuse(std::strerror(errno));
    source_.attach(fd, nullptr);
    if (!identify_file(fd, &identity_)) return refuse(std::strerror(errno));
    limit_ = identity_.size * kMaxRatio + kRatioSlack;
    room_ = free_room(dir_.fd());
    size_t count = 0;
    if (!survey(fd, &count)) return;
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back(free_packet_name(run_, next_));
    if (!write_record(names)) return;
    if (!extract(fd, names)) return;
    finish(names.size());
  }

 private:
  // The first pass reads the headers only: a bundle refused for what they
  // say costs no write at all. False when the unpacking ends here.
  bool survey(int fd, size_t* count) {
    ArchiveReader reader;
    switch (reader.open(fd)) {
      case ArchiveReader::Opened::kArchive:
        break;
      case ArchiveReader::Opened::kNotArchive:
        return false;  // a file of that name that is no archive is not ours to touch
      case ArchiveReader::Opened::kError:
        refuse(reader.error().c_str());
        return false;
    }
    uint64_t declared = 0;
    ArchiveReader::Member m;
    for (;;) {
      switch (reader.next(&m)) {
        case ArchiveReader::Next::kEnd:
          // An archive of no packet is no mail: it is kept for the sysop.
          if (*count == 0) return refuse(kEmpty), false;
          return true;
        case ArchiveReader::Next::kError:
          refuse(reader.error().c_str());
          return false;
        case ArchiveReader::Next::kMember:
          break;
      }
      if (m.encrypted) return refuse(kEncrypted), false;
      if (!m.regular) continue;
      ++*count;
      if (!m.size) continue;
      if (*m.size < kEmptyPacketSize) return refuse(kNoPacket), false;
      declared += *m.size;
      if (declared > limit_) return refuse(kTooLarge), false;
      if (room_ && declared > *room_) return refuse(kNoRoom), false;
    }
  }

  bool write_record(const std::vector<std::string>& names) {
    UnpackRecord record{name_, identity_, unnamed_, names};
    const int fd = dir_.create_new(kUnpackRecordName);
    if (fd < 0) {
      if (errno == EEXIST) return refuse(std::strerror(errno)), false;
      return stop(kUnpackRecordName, errno), false;
    }
    recorded_ = true;
    OutputFile out;
    out.attach(fd, nullptr);
    const std::string bytes = encode_record(record);
    if (!out.write(bytes.data(), bytes.size()) || !out.sync() || !out.close())
      return stop(kUnpackRecordName, out.error()), false;
    if (!dir_.sync()) return stop(kUnpackRecordName, errno), false;
    return true;
  }

  // The second pass writes the regular members, in order, under `names`.
  bool extract(int fd, const std::vector<std::string>& names) {
    ArchiveReader reader;
    if (reader.open(fd) != ArchiveReader::Opened::kArchive) return refuse(kChanged), false;
    std::vector<unsigned char> buffer(kChunk);
    size_t index = 0;
    ArchiveReader::Member m;
    for (;;) {
      const ArchiveReader::Next n = reader.next(&m);
      if (n == ArchiveReader::Next::kEnd) break;
      if (n == ArchiveReader::Next::kError) return refuse(reader.error().c_str()), false;
      if (m.encrypted || (m.regular && index >= names.size())) return refuse(kChanged), false;
      if (!m.regular) continue;
      if (!write_member(reader, names[index++], buffer)) return false;
    }
    if (index != names.size()) return refuse(kChanged), false;
    return settle_pending();
  }

  bool write_member(ArchiveReader& reader, const std::string& name, std::vector<unsigned char>& buffer) {
    int fd = unnamed_ ? dir_.create_unnamed() : dir_.create_new(name);
    if (fd < 0) {
      if (errno == EEXIST) return refuse(std::strerror(errno)), false;
      return stop(name.c_str(), errno), false;
    }
    if (!unnamed_) written_.push_back(name);
    pending_.push_back({name, std::make_unique<OutputFile>()});
    OutputFile& out = *pending_.back().file;
    out.attach(fd, nullptr);
    unsigned char head[kPacketHeaderSize] = {};
    uint64_t size = 0;
    for (;;) {
      const long got = reader.read(buffer.data(), buffer.size());
      if (got < 0) return refuse(reader.error().c_str()), false;
      if (got == 0) break;
      const size_t n = static_cast<size_t>(got);
      if (size < sizeof head) std::memcpy(head + size, buffer.data(), std::min<uint64_t>(n, sizeof head - size));
      size += n;
      total_ += n;
      if (total_ > limit_) return refuse(kTooLarge), false;
      if (room_ && total_ > *room_) return refuse(kNoRoom), false;
      if (!out.write(buffer.data(), n)) return stop(name.c_str(), out.error()), false;
    }
    if (size < kEmptyPacketSize || !is_type2_packet(head)) return refuse(kNoPacket), false;
    // The packet takes the bundle's time, so the catalogue keeps the order
    // of arrival; the writes are flushed first, as each would change it.
    if (!out.flush()) return stop(name.c_str(), out.error()), false;
    if (!set_write_time(out.fd(), identity_.mtime_seconds, identity_.mtime_nanoseconds))
      return stop(name.c_str(), errno), false;
    if (!out.start_writeback()) return stop(name.c_str(), out.error()), false;
    return pending_.size() < kMaxPending || settle_pending();
  }

  // Syncs the packets written and names them. The writes of all of them are
  // under way by now, so the first sync brings the others to the disk with
  // it and theirs have little left to do.
  bool settle_pending() {
    for (Pending& p : pending_) {
      if (!p.file->sync()) return stop(p.name.c_str(), p.file->error()), false;
      if (unnamed_) {
        if (!dir_.link_unnamed(p.file->fd(), p.name)) {
          if (errno == EEXIST) return refuse(std::strerror(errno)), false;
          return stop(p.name.c_str(), errno), false;
        }
        written_.push_back(p.name);
      }
      if (!p.file->close()) return stop(p.name.c_str(), p.file->error()), false;
    }
    pending_.clear();
    return true;
  }

  // Every packet is whole and named: the bundle goes once their entries are
  // on the disk, and the record once the deletion is.
  void finish(size_t packets) {
    const std::string last = written_.empty() ? kUnpackRecordName : written_.back();
    if (!dir_.sync()) return (void)stop(last.c_str(), errno);
    FileIdentity now;
    if (!identify_entry(dir_.fd(), name_.c_str(), &now) || now.device != identity_.device ||
        now.inode != identity_.inode || now.size != identity_.size)
      return refuse(kChanged);
    if (!dir_.remove(name_)) return refuse(std::strerror(errno));
    written_.clear();  // the packets are the bundle's now
    if (!dir_.sync()) {
      // The record stays: the next run keeps the packets when the deletion
      // reached the disk after all, and takes them back when it did not.
      recorded_ = false;
      return (void)stop(last.c_str(), errno);
    }
    if (recorded_) dir_.remove(kUnpackRecordName);
    recorded_ = false;
    console_print(run_, "Unpacked %s: %lu packets\r\n", name_.c_str(), static_cast<unsigned long>(packets));
  }

  // Removes the packets written so far, then the record.
  void take_back() {
    pending_.clear();  // those not named yet go with their descriptors
    for (const std::string& p : written_) dir_.remove(p);
    if (!written_.empty()) dir_.sync();
    written_.clear();
    if (recorded_) dir_.remove(kUnpackRecordName);
    recorded_ = false;
  }

  void refuse(const char* reason) {
    take_back();
    console_print(run_, "Cannot unpack %s: %s\r\n", name_.c_str(), reason);
  }

  // A write failed: the disk is full, or failing. Nothing more is unpacked
  // and no group starts.
  bool stop(const char* file, int error) {
    console_print(run_, "Error writing %s: %s\r\n", file, std::strerror(error));
    take_back();
    run_.write_failed = true;
    return false;
  }

  Run& run_;
  Directory& dir_;
  const std::string& name_;
  const bool unnamed_;
  uint32_t& next_;
  InputFile source_;  // holds the bundle's descriptor open until the end
  FileIdentity identity_;
  uint64_t limit_ = 0;
  std::optional<uint64_t> room_;
  uint64_t total_ = 0;
  std::vector<std::string> written_;  // packets named so far
  struct Pending {
    std::string name;
    std::unique_ptr<OutputFile> file;
  };
  std::vector<Pending> pending_;  // written, not yet synced and named
  bool recorded_ = false;
};

std::string read_record(Directory& dir, bool* found) {
  FileFacts facts;
  *found = dir.facts(kUnpackRecordName, &facts);
  if (!*found) return {};
  std::string bytes(facts.size, '\0');
  const long got = dir.read_head(kUnpackRecordName, bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

}  // namespace

void recover_unpacking(Run& run) {
  Directory& dir = run.platform.dir;
  bool found = false;
  const std::string bytes = read_record(dir, &found);
  if (!found) return;
  UnpackRecord record;
  switch (decode_record(bytes, &record)) {
    case RecordState::kNotOurs:
      return;
    case RecordState::kCut:
      break;  // it never reached the disk whole, so no packet was named after it
    case RecordState::kWhole: {
      // The bundle is known by its size and time, which a copy or a restore
      // keeps; a later bundle of the same name has others.
      FileIdentity now;
      const bool bundle_there = identify_entry(dir.fd(), record.bundle.c_str(), &now) &&
                                now.size == record.identity.size &&
                                now.mtime_seconds == record.identity.mtime_seconds &&
                                now.mtime_nanoseconds == record.identity.mtime_nanoseconds;
      if (!bundle_there) break;  // deleted, so every packet from it was whole: they stay
      for (const std::string& p : record.packets) {
        FileIdentity packet;
        if (!identify_entry(dir.fd(), p.c_str(), &packet)) continue;
        // A packet named only once whole carries the bundle's time; a file
        // of that name without it came from elsewhere.
        const bool ours = !record.named_whole || (packet.mtime_seconds == record.identity.mtime_seconds &&
                                                  packet.mtime_nanoseconds == record.identity.mtime_nanoseconds);
        if (ours) dir.remove(p);
      }
      dir.sync();
      break;
    }
  }
  dir.remove(kUnpackRecordName);
  dir.sync();
}

void unpack_bundles(Run& run) {
  const std::vector<Bundle> bundles = list_bundles(run);
  if (bundles.empty()) return;
  const bool unnamed = unnamed_files_work(run.platform.dir);
  uint32_t next = 0;
  for (const Bundle& b : bundles) {
    Unpacker(run, b.name, unnamed, next).run();
    if (run.write_failed) return;
  }
}

}  // namespace ombra
