#include "dir/catalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/line_printer.h"
#include "dir/walker.h"
#include "packet/packet_format.h"
#include "platform/allocator.h"
#include "platform/directory.h"

namespace ombra {
namespace {

// A packet another process still writes: one it holds open for writing,
// where the system tells, or one without its terminator yet that changed
// less than ten minutes before the run started and not after the moment it
// was looked at. A last-write time ahead of the clock is the sender's, which
// a mailer sets on what it received: that packet is whole as it is. It
// waits for a later run.
bool being_written(const CatalogueInputs& in, const std::string& name) {
  WriteProbe probe;
  if (!in.files.dir.probe_writing(name, &probe)) return false;
  return probe.held_for_writing || (!probe.terminated && probe.written_recently(in.started_at));
}

}  // namespace

CatalogueBuild build_catalogue(const CatalogueInputs& in) {
  DirectoryTable& table = in.table;
  table.count = 0;
  // A later pass of the run fills the table of the first again: only a pass
  // that filled it is followed by another, and a full table is not shrunk.
  if (!table.entries) {
    table.entries =
        static_cast<CatalogueEntry*>(in.allocator.allocate_zeroed(kMaxCatalogueEntries * sizeof(CatalogueEntry)));
    if (!table.entries) {
      console_print(in.out, LineKind::kError, "Could not allocate directory information table\r\n");
      return CatalogueBuild::kNoStorage;
    }
  }
  table.linked.clear();  // inodes freed since may have been given to new files
  table.aliases.clear();
  console_print(in.out, "Getting directory of files and their header information.\r\n");
  console_print(in.out, "(This may take a moment if you have quite a few files.)\r\n");
  const WalkBound bound{
      [&table] { return size_t{kMaxCatalogueEntries - table.count}; },
      [&table](const char* base) { return !table.left_out.empty() && table.left_out.count(base) != 0; },
  };
  if (!walk_directory(
          in.files.dir, in.files.packet_ext, in.out,
          [&in](const char* base, const FileFacts& facts) { catalogue_file(in, base, facts); }, kPacketHeaderSize,
          &bound))
    return CatalogueBuild::kUnreadable;
  for (std::string& base : table.refused) table.left_out.insert(std::move(base));
  table.refused.clear();
  if (table.count < kMaxCatalogueEntries)
    if (void* shrunk = in.allocator.shrink(table.entries, table.count * sizeof(CatalogueEntry)))
      table.entries = static_cast<CatalogueEntry*>(shrunk);
  console_print(in.out, "\xFE %lu files to process.\r\n", static_cast<unsigned long>(table.count));
  if (table.count > 1)
    std::sort(table.entries, table.entries + table.count,
              [](const CatalogueEntry& a, const CatalogueEntry& b) { return compare_stamps(a, b) < 0; });
  return CatalogueBuild::kBuilt;
}

namespace {

// Catalogues the file `base` unless it is refused, not a packet or still
// being written; true when it is catalogued.
bool catalogue_name(const CatalogueInputs& in, const char* base, const FileFacts& facts) {
  DirectoryTable& table = in.table;
  if (std::strlen(base) > 8) {
    console_print(in.out, LineKind::kWarning, "Filename: %s.%s is too long; DOS name limitations are in effect.\r\n",
                  base, in.files.packet_ext);
    table.refused.emplace_back(base);  // said once a run
    return false;
  }
  const std::string file_name = std::string(base) + "." + in.files.packet_ext;
  unsigned char header[kPacketHeaderSize];
  long got = in.files.dir.read_head(file_name, header, sizeof header);
  if (got < 0) {
    // What was read ahead keeps no reason: a read of its own tells it.
    errno = 0;
    got = in.files.dir.read_head(file_name, header, sizeof header);
    // No file of the name built (gone since the listing, or a name such as
    // X.PKTX that only holds the pattern) is no packet.
    if (got < 0 && errno != ENOENT)
      console_print(in.out, LineKind::kWarning, "Cannot read %s: %s\r\n", file_name.c_str(),
                    std::strerror(errno ? errno : EIO));
    if (got < 0) return false;
  }
  if (got != sizeof header) return false;
  if (!is_type2_packet(header)) return false;
  // What an interrupted run left is merged whatever its state: no writer
  // but that run ever had it.
  const bool recovered = std::find(in.recovered.begin(), in.recovered.end(), file_name) != in.recovered.end();
  if (!recovered && being_written(in, file_name)) {
    console_print(in.out, LineKind::kWarning, "Skipped %s: it is being written\r\n", file_name.c_str());
    in.set_aside.push_back(file_name);
    return false;
  }
  CatalogueEntry& e = table.entries[table.count];
  std::memcpy(e.name, base, std::strlen(base) + 1);
  e.signature = header_signature(header);
  e.stamp = facts.stamp;
  console_print(in.out, ". %3lu File: %12s Signature: %lx\r", static_cast<unsigned long>(table.count + 1),
                file_name.c_str(), static_cast<unsigned long>(e.signature));
  ++table.count;
  return true;
}

}  // namespace

void catalogue_file(const CatalogueInputs& in, const char* base, const FileFacts& facts) {
  DirectoryTable& table = in.table;
  if (table.count >= kMaxCatalogueEntries) return;
  if (facts.links <= 1) {
    catalogue_name(in, base, facts);
    return;
  }
  // Names that share one file are one packet: the first name the walk
  // meets stands for them all, whether it is catalogued or not; the others
  // go with it when it is consumed, and no later pass reads them.
  const auto [first, fresh] = table.linked.try_emplace({facts.device, facts.inode});
  if (!fresh) {
    table.left_out.insert(base);
    if (!first->second.empty()) table.aliases[first->second].push_back(std::string(base) + "." + in.files.packet_ext);
    return;
  }
  if (catalogue_name(in, base, facts)) first->second = base;
}

int compare_stamps(const CatalogueEntry& a, const CatalogueEntry& b) {
  if (a.stamp != b.stamp) return a.stamp < b.stamp ? -1 : 1;
  return std::strcmp(a.name, b.name);
}

void for_each_entry(DirectoryTable& table, const EntryVisitor& visit, uint32_t signature) {
  for (uint32_t i = 0; i < table.count; ++i) {
    CatalogueEntry& e = table.entries[i];
    if (e.name[0] == 0) continue;
    if (signature != 0 && e.signature != signature) continue;
    visit(e);
  }
}

}  // namespace ombra
