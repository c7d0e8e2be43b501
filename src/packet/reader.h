#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace ombra {

class InputFile;
struct AreaList;
struct ConsoleOutput;
struct MessageIndex;

/// What one read_message call made of the stream.
enum class ReadOutcome {
  kEnd,         // the stream's messages ended; nothing read
  kIndexed,     // one message buffered and indexed
  kDropped,     // read and counted, not kept: filtered out or cut by the end of the file
  kQuarantine,  // read and counted; other software would refuse it
  kGiveBack,    // does not fit behind the load; the stream is back at its header
  kTooLarge,    // does not fit in the empty buffer; to be copied straight
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::kEnd;
  uint64_t header_offset = 0;  // file offset of the message header
  uint64_t length = 0;         // header through the text's NUL
  bool buffered = false;       // every byte of it lies at the destination
  const char* reason = nullptr;  // why a message is quarantined
};

/// Messages the area filter dropped, by area tag (upper case). A remote can
/// send a new tag in every message, so the tags held are bounded: the
/// messages of areas past them are counted together, with their tags'
/// hashes marked to tell how many areas those were (a lower bound).
struct DroppedAreas {
  static constexpr size_t kHeld = 1000;
  std::map<std::string, uint32_t> by_area;
  uint64_t other_messages = 0;
  std::bitset<8192> other_tags;
  void add(const char* tag);
  size_t other_areas() const { return other_tags.count(); }
};

/// What reading messages works with: where its lines go, the area filter,
/// the buffer the messages are read into, the index of the buffered ones
/// and the count of messages read. The merge hands it the run's; ombra-dump,
/// the tests and the fuzz targets their own.
struct MessageReader {
  const ConsoleOutput& out;  // progress and damage lines; the quiet console's and the log's name the stream as out.report.source
  const AreaList& areas;     // echomail of an area it does not list is dropped; none listed: all kept
  unsigned char* buffer;     // the master buffer
  uint32_t buffer_size;      // its bytes; a message that does not fit behind the load is not buffered
  MessageIndex& index;       // filled up to its capacity by the caller's choice
  uint32_t& messages_in;     // counts every message read, given back ones excepted
  DroppedAreas* dropped = nullptr;  // counts what the area filter drops, when given
};

/// Reads the next message of `stream` into the buffer at offset
/// `destination`, resynchronising over damaged data, and indexes it unless
/// the area filter drops it.
ReadResult read_message(const MessageReader& reader, InputFile& stream, uint32_t destination);

/// Copies an area tag up to NUL, CR, LF or SOH, at most `capacity` - 1
/// bytes, and terminates the copy.
void copy_area_tag(char* target, const unsigned char* source, size_t capacity);

}  // namespace ombra
