#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dir/catalogue_entry.h"
#include "dir/packet_files.h"
#include "platform/entry_types.h"

namespace ombra {

class Allocator;
class LinePrinter;

/// What a pass's catalogue is built from and into.
struct CatalogueInputs {
  PacketFiles files;     // the packets to catalogue
  LinePrinter& out;      // the catalogue's console lines, and its line on standard output
  Allocator& allocator;  // the table's storage, had at the first pass
  int64_t started_at;    // wall-clock seconds when the run started: a packet changed since may be being written
  const std::vector<std::string>& recovered;  // names the leftovers were given: merged whatever their state
  std::vector<std::string>& set_aside;        // gets the packets skipped as being written
  DirectoryTable& table;                      // the catalogue built
};

/// How building a catalogue ended.
enum class CatalogueBuild {
  kBuilt,       // every packet catalogued, or none found
  kNoStorage,   // no storage for the table: the run ends
  kUnreadable,  // the directory could not be read (errno says why): the run ends
};

/// Catalogues every type-2 packet of the working extension and orders the
/// table oldest first.
CatalogueBuild build_catalogue(const CatalogueInputs& in);

/// Walk visitor that catalogues one file.
void catalogue_file(const CatalogueInputs& in, const char* base, const FileFacts& facts);

/// Orders entries by last-write stamp (unsigned), then by name.
int compare_stamps(const CatalogueEntry& a, const CatalogueEntry& b);

/// A catalogue iteration's visitor; gets the table's own entry, which it
/// consumes by emptying its name.
using EntryVisitor = std::function<void(CatalogueEntry& entry)>;

/// Visits the live entries of `table` in catalogue order (those with
/// `signature` when it is not 0). Iterations may be nested; each keeps its
/// own position.
void for_each_entry(DirectoryTable& table, const EntryVisitor& visit, uint32_t signature);

}  // namespace ombra
