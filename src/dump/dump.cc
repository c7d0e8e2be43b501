/*
 * Describes FidoNet type 2 packets as text: header, messages and damaged regions. For each file
 * named on the command line, dump_command has inspect_packet fill a PacketInfo and format_packet
 * turn it into text. Inspection drives the merge's own message reader and compares where each
 * message begins with where the one before it ended; bytes left between or after them are
 * classified as damage. Damage is a finding, not a failure: inspection fails just for a file that
 * cannot be opened or read or is not regular. Damage is recorded in ascending file order, and the
 * formatter depends on that.
 */
#include "dump/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "areas/area_list.h"
#include "console/console_print.h"
#include "packet/index.h"
#include "packet/packet_format.h"
#include "packet/reader.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/input_file.h"
#include "run/exit_code.h"

namespace ombra::dump {
namespace {

// Header fields the merge carries as opaque bytes but a sysop wants to see.
constexpr size_t kYear = 4, kMonth = 6, kDay = 8, kHour = 10, kMinute = 12, kSecond = 14;
constexpr size_t kProductCode = 24;
constexpr size_t kPassword = 26, kPasswordSize = 8;
constexpr size_t kOrigZone = 34, kDestZone = 36;

// Messages are read whole into a buffer of the file's size, up to this much;
// a longer message shows the fields that lie in its first bytes.
constexpr uint64_t kMaxBuffer = 16u << 20;
constexpr size_t kShownBytes = 100;  // of one field, on a message line

// The reader reports resynchronisation on the console; the dump reports the
// region itself.
class SilentConsole : public Console {
 public:
  void write(const char*, size_t, const char*) override {}
};

// The merge's reader over one packet: no area filter, an index of one
// entry emptied before every message.
struct PacketReader {
  // The buffer takes the file's size within two limits: at least two message headers, so that
  // read_fields can read the fixed fields even from a tiny file, and at most kMaxBuffer. A 20 MiB
  // packet gets 16 MiB.
  explicit PacketReader(uint64_t file_size)
      : buffer(static_cast<size_t>(std::max<uint64_t>(std::min(file_size, kMaxBuffer), 2 * kMessageHeaderSize))) {
    // The index points at a member of this same object, so a copied or moved PacketReader would
    // still refer to the old one's entry.
    index.entries = &entry;
    index.capacity = 1;
  }
  // The index has room for one entry, so it must be emptied before each read. The message read
  // lies at the start of `buffer` until the next call overwrites it.
  ReadResult next(InputFile& stream) {
    index.count = 0;
    return read_message(reader, stream, 0);
  }

  SilentConsole console;
  Report report;
  bool quiet = false;
  ConsoleOutput out{console, report, quiet};
  AreaList areas;
  std::vector<unsigned char> buffer;
  IndexEntry entry{};
  MessageIndex index;
  uint32_t messages_in = 0;
  // Must stay the last member: it is built from the members above it, and members are initialised
  // in declaration order.
  MessageReader reader{out, areas, buffer.data(), static_cast<uint32_t>(buffer.size()), index, messages_in};
};

void read_header(const unsigned char* h, HeaderInfo& out) {
  using namespace packet_field;
  out.orig_node = get_u16(h, kOrigNode);
  out.dest_node = get_u16(h, kDestNode);
  out.orig_net = get_u16(h, kOrigNet);
  out.dest_net = get_u16(h, kDestNet);
  out.orig_zone = get_u16(h, kOrigZone);
  out.dest_zone = get_u16(h, kDestZone);
  out.year = get_u16(h, kYear);
  out.month = get_u16(h, kMonth);
  out.day = get_u16(h, kDay);
  out.hour = get_u16(h, kHour);
  out.minute = get_u16(h, kMinute);
  out.second = get_u16(h, kSecond);
  out.packet_type = get_u16(h, kPacketType);
  out.product_code = h[kProductCode];
  // Keeps just whether some password byte is nonzero; the password itself never reaches the
  // output.
  out.password_set = std::any_of(h + kPassword, h + kPassword + kPasswordSize, [](unsigned char c) { return c != 0; });
}

// The NUL-terminated string at `at` within `size` bytes; `at` moves past it.
std::string take_string(const unsigned char* p, size_t size, size_t& at) {
  // After a string without its NUL, `at` is one past `size`, and the subtraction below would wrap.
  // Of the six bytes "Bob", NUL, "Al", the first call gives "Bob" and leaves 4, the second gives
  // "Al" and leaves 7, and the third ends here.
  if (at >= size) return {};
  const void* z = std::memchr(p + at, 0, size - at);
  size_t end = z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - p) : size;
  std::string s(reinterpret_cast<const char*>(p + at), end - at);
  at = end + 1;
  return s;
}

// The fields of the message whose first `size` bytes lie at `p`.
void read_fields(const unsigned char* p, size_t size, MessageInfo& m) {
  const char* date = reinterpret_cast<const char*>(p + message_field::kDateTime);
  // The date field has a fixed width and may fill it without a NUL, so the length is bounded by
  // the field.
  m.date.assign(date, strnlen(date, message_field::kDateTimeSize));
  // The four strings follow the fixed header in this order, each call starting where the last one
  // stopped. In a message cut short by the buffer, the later ones come out shortened or empty.
  size_t at = kMessageHeaderSize;
  m.to = take_string(p, size, at);
  m.from = take_string(p, size, at);
  m.subject = take_string(p, size, at);
  const std::string text = take_string(p, size, at);
  if (text.compare(0, 5, "AREA:") == 0) {
    m.netmail = false;
    // Room for the rest of the text and a closing NUL. The comparison above guarantees five
    // characters, so the subtraction cannot wrap; a bare "AREA:" gives a one-byte buffer.
    std::vector<char> tag(text.size() - 5 + 1);
    copy_area_tag(tag.data(), reinterpret_cast<const unsigned char*>(text.data()) + 5, tag.size());
    m.area = tag.data();
  }
  const size_t kludge = text.find("\x01MSGID:");
  if (kludge != std::string::npos) {
    // Seven is the length of the control byte plus "MSGID:". A text holding that, then " 1:2/3
    // 0a1b" and a carriage return, yields "1:2/3 0a1b"; a kludge with nothing after it yields an
    // empty string, which message_line leaves out.
    size_t from = text.find_first_not_of(' ', kludge + 7);
    if (from == std::string::npos) from = text.size();
    const size_t end = text.find_first_of("\r\n\x01", from);
    m.msgid = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
}

// True only when all `size` bytes were read; end of file counts as failure. pread leaves the
// descriptor's offset alone, so these looks aside do not disturb the stream reading the same file.
bool read_at(int fd, uint64_t offset, unsigned char* dst, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bytes [from, to) that the reader passed over before the message at `to`.
void note_gap(int fd, uint64_t from, uint64_t to, PacketInfo& info) {
  // Preset to nonzero, so that bytes that could not be read are not taken for a terminator. The
  // caller passes `to` greater than `from`.
  unsigned char head[2] = {1, 1};
  read_at(fd, from, head, std::min<uint64_t>(2, to - from));
  // Two zero bytes where a message should begin are a terminator with more behind it. A gap of 300
  // to 310 starting so is recorded as 8 bytes at 302; a gap of just those two bytes gives length
  // 0, which damage_text words differently.
  if (to - from >= 2 && head[0] == 0 && head[1] == 0)
    info.damage.push_back({DamageKind::kAfterTerminator, from + 2, to - from - 2, {}});
  else
    info.damage.push_back({DamageKind::kStrayBytes, from, to - from, {}});
}

// What follows the last message: normally the terminator and nothing else.
void note_tail(int fd, uint64_t from, PacketInfo& info) {
  // Needs `from` no greater than the file size, or the unsigned difference would wrap.
  const uint64_t n = info.size - from;
  if (n == 0) {
    info.damage.push_back({DamageKind::kNoTerminator, from, 0, {}});
    return;
  }
  unsigned char head[2] = {1, 1};
  unsigned char last[2] = {1, 1};
  read_at(fd, from, head, static_cast<size_t>(std::min<uint64_t>(2, n)));
  if (n >= 2) read_at(fd, info.size - 2, last, 2);
  // The order of these tests matters: a terminator at the front wins over whatever the file ends
  // with, and the last two bytes are consulted only when the front explains nothing. Exactly two
  // zero bytes is the sound ending and records nothing.
  if (n >= 2 && head[0] == 0 && head[1] == 0) {
    if (n > 2) info.damage.push_back({DamageKind::kAfterTerminator, from + 2, n - 2, {}});
  } else if (n == 1 && head[0] == 0) {
    info.damage.push_back({DamageKind::kNoTerminator, from, 1, {}});
  } else if (head[0] == 2 && n < kMessageHeaderSize) {
    // A low byte of 2 is how a message's type field begins, so fewer bytes than a header are taken
    // for a message broken off there.
    info.damage.push_back({DamageKind::kCutHeader, from, n, {}});
  } else if (n > 2 && last[0] == 0 && last[1] == 0) {
    // The file still ends in a terminator, so its two bytes are left out of the stray count.
    info.damage.push_back({DamageKind::kStrayBytes, from, n - 2, {}});
  } else {
    // Two findings for one tail: the bytes themselves, then the missing terminator, placed at the
    // end of the file to keep offsets ascending.
    info.damage.push_back({DamageKind::kStrayBytes, from, n, {}});
    info.damage.push_back({DamageKind::kNoTerminator, info.size, 0, {}});
  }
}

// Shows a field's bytes: code page 437 as UTF-8, control bytes, quotes and
// backslashes escaped, cut after kShownBytes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // The limit counts bytes of the field, not characters shown: a control byte takes four
  // characters, and a code page 437 byte may take several in UTF-8. A 150-byte field shows its
  // first 100 and then "... (150 bytes)".
  for (size_t i = 0; i < s.size() && i < kShownBytes; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      // Four characters such as \x1B and the closing NUL.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      append_cp437_as_utf8(c, out);
    }
  }
  out += '"';
  if (s.size() > kShownBytes) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string damage_text(const Damage& d, const PacketInfo& info) {
  const std::string n = std::to_string(d.length);
  switch (d.kind) {
    case DamageKind::kShortFile:
      return "file too short for a packet header";
    case DamageKind::kNotType2:
      return "packet type " + std::to_string(info.header.packet_type) + ", not a type 2 packet";
    case DamageKind::kStrayBytes:
      return n + " stray bytes, not a message";
    case DamageKind::kCutHeader:
      return "message header cut after " + n + " of 34 bytes";
    case DamageKind::kCutMessage:
      return "message cut by the end of the file after " + n + " bytes";
    case DamageKind::kNoTerminator:
      // A length of 1 stands for a lone zero byte at the end of the file, 0 for no terminator at
      // all.
      return d.length == 0 ? "no packet terminator" : "packet terminator cut to one byte";
    case DamageKind::kAfterTerminator:
      return d.length == 0 ? "more messages after a packet terminator" : n + " bytes after the packet terminator";
    case DamageKind::kRefused:
      return "refused by other tossers (" + d.reason + ")";
  }
  return {};
}

std::string message_line(const MessageInfo& m) {
  std::string s = "  offset " + std::to_string(m.offset) + ": ";
  s += m.netmail ? "netmail" : "area " + quoted(m.area);
  s += ", from " + quoted(m.from) + ", to " + quoted(m.to) + ", subject " + quoted(m.subject);
  s += ", date " + quoted(m.date);
  if (!m.msgid.empty()) s += ", msgid " + quoted(m.msgid);
  // The message's full length, even where the fields above were taken from its first kMaxBuffer
  // bytes alone.
  s += ", " + std::to_string(m.length) + " bytes";
  if (!m.refused.empty()) s += "; damaged: refused by other tossers (" + m.refused + ")";
  return s + "\n";
}

std::string plural(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

}  // namespace

// Returns true for a damaged packet too, with the findings in `out`. On false `error` is set, and
// `out` may be partly filled and should not be used.
bool inspect_packet(const std::string& path, PacketInfo* out, std::string* error) {
  PacketInfo& info = *out;
  info = PacketInfo{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  InputFile stream;
  stream.attach(posix_file_system(), fd, nullptr);
  struct stat st {};
  // Opening a directory for reading succeeds on POSIX systems, so the type is checked here; the
  // steps below also need a meaningful file size.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  info.size = static_cast<uint64_t>(st.st_size);

  unsigned char header[kPacketHeaderSize];
  // A short count means either a read error or a file that ends early; only the second is a
  // finding about the packet.
  if (stream.read(header, sizeof header) < sizeof header) {
    if (stream.error()) {
      *error = std::strerror(stream.error());
      return false;
    }
    info.damage.push_back({DamageKind::kShortFile, 0, info.size, {}});
    return true;
  }
  info.has_header = true;
  // Filled in before the type is checked, because the report on a packet of another type quotes
  // the type found.
  read_header(header, info.header);
  if (!is_type2_packet(header)) {
    info.damage.push_back({DamageKind::kNotType2, packet_field::kPacketType, 2, {}});
    return true;
  }

  PacketReader reader(info.size);
  uint64_t expected = kPacketHeaderSize;  // where the next message should begin
  bool cut = false;
  for (;;) {
    const ReadResult r = reader.next(stream);
    if (r.outcome == ReadOutcome::kEnd) break;
    if (r.header_offset > expected) note_gap(fd, expected, r.header_offset, info);
    if (r.outcome == ReadOutcome::kDropped) {  // without an area filter only a cut message is dropped
      // The cut message reaches to the end of the file, so nothing remains for note_tail to judge
      // and it is skipped.
      info.damage.push_back({DamageKind::kCutMessage, r.header_offset, info.size - r.header_offset, {}});
      cut = true;
      break;
    }
    MessageInfo m;
    m.offset = r.header_offset;
    m.length = r.length;
    // Only the part of a message that fits the buffer is there to be parsed, hence the smaller of
    // the two lengths.
    read_fields(reader.buffer.data(), static_cast<size_t>(std::min<uint64_t>(r.length, reader.buffer.size())), m);
    if (r.outcome == ReadOutcome::kQuarantine) {
      m.refused = r.reason;
      // A refused message is recorded twice, as a message with its reason and as damage. It still
      // has a known extent, so the next one is expected right after it.
      info.damage.push_back({DamageKind::kRefused, m.offset, m.length, r.reason});
    }
    info.messages.push_back(std::move(m));
    expected = r.header_offset + r.length;
  }
  // Checked before the tail is judged: bytes left unread after an error would otherwise be
  // reported as damage in the packet.
  if (stream.error()) {
    *error = std::strerror(stream.error());
    return false;
  }
  if (!cut) note_tail(fd, expected, info);
  return true;
}

std::string format_packet(const std::string& name, const PacketInfo& info) {
  std::string s = name + ": " + std::to_string(info.size) + " bytes";
  if (info.has_header) {
    const HeaderInfo& h = info.header;
    char line[256];
    // The header counts months from 0, so a stored 2 is printed as 03.
    std::snprintf(line, sizeof line,
                  ", packet from %u:%u/%u to %u:%u/%u\n"
                  "  created %04u-%02u-%02u %02u:%02u:%02u, product code 0x%02X, password %s\n",
                  h.orig_zone, h.orig_net, h.orig_node, h.dest_zone, h.dest_net, h.dest_node, h.year, h.month + 1u,
                  h.day, h.hour, h.minute, h.second, h.product_code, h.password_set ? "set" : "not set");
    s += line;
  } else {
    s += "\n";
  }
  // Messages and damaged regions in file order; a refused message carries
  // its damage on its own line.
  auto d = info.damage.begin();
  // The iterator `d` is shared between calls and only moves forward, so no region is printed
  // twice. Refused messages are stepped over here because message_line already tells of them.
  auto print_damage_before = [&](uint64_t offset, bool all) {
    for (; d != info.damage.end() && (all || d->offset < offset); ++d)
      if (d->kind != DamageKind::kRefused)
        s += "  offset " + std::to_string(d->offset) + ": damaged: " + damage_text(*d, info) + "\n";
  };
  for (const MessageInfo& m : info.messages) {
    print_damage_before(m.offset, false);
    s += message_line(m);
  }
  // With `all` set the offset is ignored, and whatever lies after the last message is printed.
  print_damage_before(0, true);
  const size_t refused = static_cast<size_t>(
      std::count_if(info.messages.begin(), info.messages.end(), [](const MessageInfo& m) { return !m.refused.empty(); }));
  s += "  " + plural(info.messages.size(), "message", "messages");
  if (refused) s += " (" + std::to_string(refused) + " refused by other tossers)";
  // The region count includes refused messages, although they have no damage line of their own.
  s += info.damage.empty() ? ", no damaged region" : ", " + plural(info.damage.size(), "damaged region", "damaged regions");
  return s + "\n";
}

int dump_command(int argc, char** argv, std::FILE* out, std::FILE* err) {
  static const char kUsage[] =
      "Usage: ombra-dump FILE...\n"
      "       ombra-dump --help | --version\n"
      "Shows the header, the messages and any damage of FidoNet type 2 packets.\n"
      "Exit status: 0 all packets well-formed, 1 damage found, 2 usage error or unreadable file.\n";
  // Arguments are parsed to the end before a file is opened, so an unknown option anywhere before
  // "--" stops the command with no packet shown. A single "-" is taken as a file name.
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "-h" || a == "--help")) {
      std::fputs(kUsage, out);
      return kDumpWellFormed;
    } else if (options && (a == "-V" || a == "--version")) {
      std::fprintf(out, "ombra-dump %s\n", OMBRA_VERSION);
      return kDumpWellFormed;
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(err, "ombra-dump: unknown option %s\n%s", a.c_str(), kUsage);
      return kDumpUnusable;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fputs(kUsage, err);
    return kDumpUnusable;
  }
  int status = kDumpWellFormed;
  for (size_t i = 0; i < files.size(); ++i) {
    PacketInfo info;
    std::string error;
    if (!inspect_packet(files[i], &info, &error)) {
      // Flushed so that the error appears after the packets already printed when both streams go
      // to the same place.
      std::fflush(out);
      std::fprintf(err, "ombra-dump: %s: %s\n", files[i].c_str(), error.c_str());
      // An unreadable file does not stop the others, but it fixes the exit status: later damage
      // replaces only a well-formed status, so 2 outranks 1 whatever the order of files.
      status = kDumpUnusable;
      continue;
    }
    if (i > 0) std::fputs("\n", out);
    std::fputs(format_packet(files[i], info).c_str(), out);
    if (!info.well_formed() && status == kDumpWellFormed) status = kDumpDamaged;
  }
  std::fflush(out);
  return status;
}

}  // namespace ombra::dump
