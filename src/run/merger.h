#pragma once
#include <cstdint>

namespace ombra {

struct CatalogueEntry;
class InputFile;
struct Group;
struct Run;

/// Outer catalogue visitor: builds the merged packet BASE.new of the group
/// that `entry` begins, with the group's state made fresh for it.
void process_group(Run& run, CatalogueEntry& entry);

/// Reads one source of the group `g`, the catalogue's `entry`, into the
/// loads, and consumes the entry; leaves it alone when its header differs
/// from the group's.
void merge_source(Run& run, Group& g, CatalogueEntry& entry);

/// Reads the messages of an open source, flushing whenever the buffer or the
/// index is full. `source_name` is the source's file name as built.
void read_source_stream(Run& run, Group& g, InputFile& stream, const char* source_name);

/// Orders and appends the load to BASE.new, makes it durable, deletes the
/// sources consumed since the last flush and empties the index.
void flush_buffer(Run& run, Group& g);

/// Walk visitor of the closing pass: gives a BASE.new that this run made the
/// name BASE.<ext>.
void install_packet(Run& run, const char* base, uint32_t file_stamp);

/// After the closing pass: removes the BASE.new files this run made that
/// hold no message (every message filtered out) and stayed uninstalled.
void remove_unfilled_packets(Run& run);

/// Gives every consumed source that changed while it was read, and so was
/// not deleted, a name of the working extension again ("Kept").
void keep_changed_sources(Run& run);

}  // namespace ombra
