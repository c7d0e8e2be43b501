#pragma once
#include <cstddef>
#include <cstdint>

namespace ombra {

class InputFile;
struct Run;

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

/// Reads the next message of `stream` into the master buffer at offset
/// `destination`, resynchronising over damaged data, and indexes it unless
/// the area filter drops it. The lines for the quiet console and the log
/// name the stream as run.report.source.
ReadResult read_message(Run& run, InputFile& stream, uint32_t destination);

/// Copies an area tag up to NUL, CR, LF or SOH, at most `capacity` - 1
/// bytes, and terminates the copy.
void copy_area_tag(char* target, const unsigned char* source, size_t capacity);

}  // namespace ombra
