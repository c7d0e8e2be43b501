#include "packet/reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "areas/area_list.h"
#include "common/ascii.h"
#include "common/crc32.h"
#include "console/console_print.h"
#include "packet/index.h"
#include "packet/message_date.h"
#include "packet/packet_format.h"
#include "platform/input_file.h"

namespace ombra {

void DroppedAreas::add(const char* tag) {
  if (auto it = by_area.find(tag); it != by_area.end()) {
    ++it->second;
  } else if (by_area.size() < kHeld) {
    by_area.emplace(tag, 1);
  } else {
    ++other_messages;
    other_tags.set(tag_hash(tag) % other_tags.size());
  }
}
namespace {

constexpr size_t kTagBuffer = 512;
constexpr size_t kTextPrefix = 5 + kTagBuffer - 1;  // "AREA:" and the longest tag kept
constexpr uint64_t kMaxNameLength = 35;
constexpr uint64_t kMaxSubjectLength = 71;

// Of the progress lines of a damaged region, one per byte passed over, only
// the first, every 65536th and the last are printed.
constexpr uint64_t kProgressStep = 65536;

void print_progress(const ConsoleOutput& out, uint64_t from, uint64_t to) {
  console_print(out, "Resynchronizing (grunged pkt?): from %lu to %lu\r", static_cast<unsigned long>(from),
                static_cast<unsigned long>(to));
}

// Takes up to `wanted` bytes of the stream, each one step of the walk
// below, keeping the last 34 bytes of the region in `tail` and printing the
// progress lines due among the steps; with `found`, stops after the first
// byte 2 and points it out. Fewer bytes than wanted means the data ended.
void take_bytes(const ConsoleOutput& out, InputFile& stream, uint64_t wanted, uint64_t from, uint64_t& steps,
                unsigned char* tail, const unsigned char** found) {
  uint64_t taken = 0;
  while (taken < wanted && stream.fill()) {
    const unsigned char* d = stream.data();
    size_t n = static_cast<size_t>(std::min<uint64_t>(stream.available(), wanted - taken));
    if (found) {
      // Looking for the next byte 2: it ends what this call takes.
      if (const void* two = std::memchr(d, 2, n)) {
        n = static_cast<size_t>(static_cast<const unsigned char*>(two) - d) + 1;
        *found = static_cast<const unsigned char*>(two);
      }
    }
    // Steps steps .. steps + n - 1 are done; print the multiples among them.
    for (uint64_t k = (steps + kProgressStep - 1) / kProgressStep * kProgressStep; k < steps + n; k += kProgressStep)
      if (k != 0) print_progress(out, from, from + k);
    if (n >= kMessageHeaderSize) {
      std::memcpy(tail, d + n - kMessageHeaderSize, kMessageHeaderSize);
    } else {
      std::memmove(tail, tail + n, kMessageHeaderSize - n);
      std::memcpy(tail + kMessageHeaderSize - n, d, n);
    }
    stream.consume(n);
    steps += n;
    taken += n;
    if (found && *found) break;
  }
}

// Passes over damaged data as a 34-byte window moving one byte at a time
// until it begins with a byte 2, one progress line per step: step k shows
// the window at from + k, takes the stream's next byte (0xFF once the data
// has ended, which ends the walk after that step) and looks at the byte
// that comes to the front. The bytes are found with memchr and taken in
// blocks; the lines, offsets and window are those of the byte-by-byte walk.
// False when the stream ends first.
bool resynchronise(const ConsoleOutput& out, InputFile& stream, unsigned char* window) {
  if (stream.eof()) return false;
  const uint64_t from = stream.position() - kMessageHeaderSize;
  print_progress(out, from, from);
  unsigned char tail[kMessageHeaderSize];  // the window as the walk has moved it
  std::memcpy(tail, window, kMessageHeaderSize);
  uint64_t taken = 0;  // bytes of the stream taken: the steps done
  // The first byte 2 after the window's first byte, counted from the start
  // of the window (the stream's bytes follow at 34), comes to the front at
  // the step that takes the stream's byte at that index minus 1.
  uint64_t two_at = 0;
  if (const void* two = std::memchr(window + 1, 2, kMessageHeaderSize - 1))
    two_at = static_cast<uint64_t>(static_cast<const unsigned char*>(two) - window);
  bool ended = false;
  if (two_at == 0) {
    const unsigned char* found = nullptr;
    take_bytes(out, stream, UINT64_MAX, from, taken, tail, &found);
    if (found)
      two_at = taken - 1 + kMessageHeaderSize;
    else
      ended = true;
  }
  if (!ended && taken < two_at) {
    take_bytes(out, stream, two_at - taken, from, taken, tail, nullptr);
    ended = taken < two_at;
  }
  // Where the data ended, the step that met the end still showed its line
  // and moved the window; it brought the byte 2 to the front when that was
  // the step due to.
  const bool found_header = !ended || taken + 1 == two_at;
  const uint64_t last = ended ? taken : taken - 1;
  if (last != 0 && (ended || last % kProgressStep != 0)) print_progress(out, from, from + last);
  if (ended) {
    std::memcpy(window, tail + 1, kMessageHeaderSize - 1);
    window[kMessageHeaderSize - 1] = 0xFF;
  } else {
    std::memcpy(window, tail, kMessageHeaderSize);
  }
  if (found_header) console_print(out, "\r\n");
  report_unattended(out, LineKind::kWarning, "Resynchronizing (grunged pkt?): from %lu to %lu of %s\r\n",
                    static_cast<unsigned long>(from), static_cast<unsigned long>(from + last),
                    out.report.source.c_str());
  return found_header;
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

// What becomes of a message that passes and does not fit behind the load:
// with a load in the buffer it is given back, uncounted and with the stream
// at its header, to be read again at the start of the buffer once the load
// is written; alone, it cannot fit at all and is copied straight from the
// stream. (A quarantined one is copied from the stream wherever it lies.)
ReadOutcome place_unbuffered(const MessageReader& reader, InputFile& stream, uint64_t header_offset) {
  if (reader.index.count == 0) return ReadOutcome::kTooLarge;
  --reader.messages_in;
  stream.seek(header_offset);
  return ReadOutcome::kGiveBack;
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

ReadResult read_message(const MessageReader& reader, InputFile& stream, uint32_t destination) {
  ReadResult result;
  MessageIndex& index = reader.index;
  unsigned char* message = reader.buffer + destination;

  if (stream.read(message, kMessageHeaderSize) < kMessageHeaderSize) return result;
  if (message[0] != 2 && !resynchronise(reader.out, stream, message)) return result;
  if (stream.eof()) return result;
  result.header_offset = stream.position() - kMessageHeaderSize;
  ++reader.messages_in;

  const uint64_t room = reader.buffer_size - destination;
  StringEnds ends;
  unsigned char text_prefix[kTextPrefix + 1];
  size_t prefix_len = 0;
  uint64_t length = 0;
  if (!scan_strings(stream, message, room, ends, text_prefix, prefix_len, length)) {
    console_print(reader.out, "Truncated message at offset %lu dropped\r\n",
                  static_cast<unsigned long>(result.header_offset));
    report_unattended(reader.out, LineKind::kWarning, "Truncated message at offset %lu of %s dropped\r\n",
                      static_cast<unsigned long>(result.header_offset), reader.out.report.source.c_str());
    result.outcome = ReadOutcome::kDropped;
    return result;
  }
  text_prefix[prefix_len] = 0;
  result.length = length;
  result.buffered = length <= room;

  const bool echomail = prefix_len >= 5 && std::memcmp(text_prefix, "AREA:", 5) == 0;
  if (echomail && reader.areas.count > 0) {
    char tag[kTagBuffer];
    copy_area_tag(tag, text_prefix + 5, sizeof tag);
    upper_text(tag);
    if (!area_listed(reader.areas, tag_hash(tag))) {
      if (reader.dropped) reader.dropped->add(tag);
      result.outcome = ReadOutcome::kDropped;
      return result;
    }
  }
  if ((result.reason = refusal_reason(message, ends))) {
    result.outcome = ReadOutcome::kQuarantine;
    return result;
  }
  if (!result.buffered) {
    result.outcome = place_unbuffered(reader, stream, result.header_offset);
    return result;
  }

  IndexEntry& e = index.entries[index.count];
  e.start = destination;
  e.length = static_cast<uint32_t>(length);
  const uint32_t text = destination + static_cast<uint32_t>(ends.end[2]);
  e.area = echomail ? text + 5 : destination + e.length - 1;  // the text's NUL is an empty key
  const uint32_t subject = destination + static_cast<uint32_t>(ends.end[1]);
  e.subject = subject + static_cast<uint32_t>(subject_key_offset(reader.buffer + subject));
  e.date = parse_message_date(reinterpret_cast<const char*>(message + message_field::kDateTime));
  ++index.count;
  result.outcome = ReadOutcome::kIndexed;
  return result;
}

}  // namespace ombra
