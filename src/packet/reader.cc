#include "packet/reader.h"

#include <algorithm>
#include <cstring>

#include "areas/area_list.h"
#include "common/ascii.h"
#include "common/crc32.h"
#include "packet/message_date.h"
#include "packet/packet_format.h"
#include "platform/input_file.h"
#include "run/run.h"

namespace ombra {
namespace {

constexpr size_t kTagBuffer = 512;
constexpr size_t kTextPrefix = 5 + kTagBuffer - 1;  // "AREA:" and the longest tag kept
constexpr uint64_t kMaxNameLength = 35;
constexpr uint64_t kMaxSubjectLength = 71;

// Passes over damaged data: the 34-byte window moves one byte at a time
// until it begins with a byte 2. False when the stream ends first.
bool resynchronise(Run& run, InputFile& stream, unsigned char* window) {
  uint64_t from = stream.position() - kMessageHeaderSize;
  for (;;) {
    if (stream.eof()) return false;
    console_print(run, "Resynchronizing (grunged pkt?): from %lu to %lu\r", static_cast<unsigned long>(from),
                  static_cast<unsigned long>(stream.position() - kMessageHeaderSize));
    std::memmove(window, window + 1, kMessageHeaderSize - 1);
    int c = stream.get_byte();
    window[kMessageHeaderSize - 1] = static_cast<unsigned char>(c < 0 ? 0xFF : c);
    if (window[0] == 2) {
      console_print(run, "\r\n");
      return true;
    }
  }
}

// Where the four strings of a message end, relative to its start: the offset
// just past each NUL.
struct StringEnds {
  uint64_t end[4] = {};
};

// Scans the four strings, storing what fits in `room` bytes behind the
// header and keeping the first bytes of the text in `text_prefix`. False when
// the stream ends before the fourth NUL.
bool scan_strings(InputFile& stream, unsigned char* message, uint64_t room, StringEnds& ends,
                  unsigned char* text_prefix, size_t& prefix_len, uint64_t& length) {
  length = kMessageHeaderSize;
  int nuls = 0;
  prefix_len = 0;
  while (nuls < 4) {
    if (!stream.fill()) return false;
    const unsigned char* d = stream.data();
    size_t avail = stream.available();
    const void* z = std::memchr(d, 0, avail);
    size_t chunk = z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - d) + 1 : avail;
    if (length < room) std::memcpy(message + length, d, static_cast<size_t>(std::min<uint64_t>(chunk, room - length)));
    if (nuls == 3 && prefix_len < kTextPrefix) {
      size_t take = std::min(chunk, kTextPrefix - prefix_len);
      std::memcpy(text_prefix + prefix_len, d, take);
      prefix_len += take;
    }
    stream.consume(chunk);
    length += chunk;
    if (z) ends.end[nuls++] = length;
  }
  return true;
}

// The first rule of other software's packet readers that a message breaks,
// or nullptr.
const char* refusal_reason(const unsigned char* header, const StringEnds& ends) {
  if (header[1] != 0) return "message type";
  if (!std::memchr(header + message_field::kDateTime, 0, message_field::kDateTimeSize)) return "date field";
  uint64_t to = ends.end[0] - kMessageHeaderSize - 1;
  uint64_t from = ends.end[1] - ends.end[0] - 1;
  uint64_t subject = ends.end[2] - ends.end[1] - 1;
  if (to > kMaxNameLength || from > kMaxNameLength || subject > kMaxSubjectLength) return "header fields too long";
  return nullptr;
}

// Skips "Re: " (any case) and then a two-digit prefix and colon.
uint64_t subject_key_offset(const unsigned char* s) {
  uint64_t at = 0;
  if (ascii_lower(s[0]) == 'r' && ascii_lower(s[1]) == 'e' && s[2] == ':' && s[3] == ' ') at = 4;
  if (ascii_digit(s[at]) && ascii_digit(s[at + 1]) && s[at + 2] == ':') at += 3;
  return at;
}

}  // namespace

void copy_area_tag(char* target, const unsigned char* source, size_t capacity) {
  size_t n = 0;
  while (n + 1 < capacity) {
    unsigned char c = source[n];
    if (c == 0 || c == '\r' || c == '\n' || c == 0x01) break;
    target[n++] = static_cast<char>(c);
  }
  target[n] = 0;
}

ReadResult read_message(Run& run, InputFile& stream, uint32_t destination) {
  ReadResult result;
  Buffers& buffers = run.buffers;
  MessageIndex& index = run.index;
  unsigned char* message = buffers.master_buffer + destination;

  if (stream.read(message, kMessageHeaderSize) < kMessageHeaderSize) return result;
  if (message[0] != 2 && !resynchronise(run, stream, message)) return result;
  if (stream.eof()) return result;
  result.header_offset = stream.position() - kMessageHeaderSize;
  ++run.counters.messages_in;

  const uint64_t room = buffers.master_size - destination;
  StringEnds ends;
  unsigned char text_prefix[kTextPrefix + 1];
  size_t prefix_len = 0;
  uint64_t length = 0;
  if (!scan_strings(stream, message, room, ends, text_prefix, prefix_len, length)) {
    console_print(run, "Truncated message at offset %lu dropped\r\n", static_cast<unsigned long>(result.header_offset));
    result.outcome = ReadOutcome::kDropped;
    return result;
  }
  text_prefix[prefix_len] = 0;
  result.length = length;
  result.buffered = length <= room;

  const bool echomail = prefix_len >= 5 && std::memcmp(text_prefix, "AREA:", 5) == 0;
  if (echomail && run.areas.count > 0) {
    char tag[kTagBuffer];
    copy_area_tag(tag, text_prefix + 5, sizeof tag);
    upper_text(tag);
    if (!area_listed(run.areas, tag_hash(tag))) {
      result.outcome = ReadOutcome::kDropped;
      return result;
    }
  }
  if ((result.reason = refusal_reason(message, ends))) {
    result.outcome = ReadOutcome::kQuarantine;
    return result;
  }
  if (!result.buffered) {
    if (index.count > 0) {
      // Read again at the start of the buffer once the load is written.
      --run.counters.messages_in;
      stream.seek(result.header_offset);
      result.outcome = ReadOutcome::kGiveBack;
    } else {
      result.outcome = ReadOutcome::kTooLarge;
    }
    return result;
  }

  IndexEntry& e = index.entries[index.count];
  e.start = destination;
  e.length = static_cast<uint32_t>(length);
  const uint32_t text = destination + static_cast<uint32_t>(ends.end[2]);
  e.area = echomail ? text + 5 : destination + e.length - 1;  // the text's NUL is an empty key
  const uint32_t subject = destination + static_cast<uint32_t>(ends.end[1]);
  e.subject = subject + static_cast<uint32_t>(subject_key_offset(buffers.master_buffer + subject));
  e.date = parse_message_date(reinterpret_cast<const char*>(message + message_field::kDateTime));
  ++index.count;
  result.outcome = ReadOutcome::kIndexed;
  return result;
}

}  // namespace ombra
