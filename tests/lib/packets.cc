/*
 * Packs header and message fields into packet bytes and reads such bytes back with strict checks.
 * The builders append fields in layout order, so the order of the calls is the format, and
 * make_packet joins already packed messages without checking them. The parser keeps its own
 * offsets and walks from message to message until it meets the terminator, stopping at the first
 * fault.
 */
#include "packets.h"

#include <cstring>

namespace testlib {
namespace {

// Low byte first, whatever the host's byte order: 2026 is 0x07EA and becomes EA 07.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

void put_fixed(std::string& s, const std::string& v, size_t width) {
  std::string f = v.substr(0, width);
  f.resize(width, '\0');
  s += f;
}

}  // namespace

// Twelve 16-bit words make 24 bytes, then 2 single bytes, 8 of password, 4 of zones and 20 of
// fill: 58 in all.
std::string make_header(const HeaderSpec& h) {
  std::string s;
  put16(s, h.orig_node);
  put16(s, h.dest_node);
  put16(s, h.year);
  put16(s, h.month);
  put16(s, h.day);
  put16(s, h.hour);
  put16(s, h.minute);
  put16(s, h.second);
  put16(s, h.baud);
  put16(s, h.type);
  put16(s, h.orig_net);
  put16(s, h.dest_net);
  s.push_back(static_cast<char>(h.prod_code));
  s.push_back(static_cast<char>(h.serial));
  put_fixed(s, h.password, 8);
  put16(s, h.orig_zone);
  put16(s, h.dest_zone);
  put_fixed(s, h.fill, 20);
  return s;
}

std::string make_message(const MessageSpec& m) {
  std::string s;
  s.push_back(static_cast<char>(m.type_low));
  s.push_back(static_cast<char>(m.type_high));
  put16(s, m.orig_node);
  put16(s, m.dest_node);
  put16(s, m.orig_net);
  put16(s, m.dest_net);
  put16(s, m.attribute);
  put16(s, m.cost);
  if (m.date_raw) {
    std::string d = m.date;
    d.resize(20, '\0');
    s += d;
  } else {
    // Cutting to 19 leaves room for a closing NUL; the raw branch can fill all 20 bytes without
    // one.
    put_fixed(s, m.date.substr(0, 19), 20);
  }
  s += m.to;
  s.push_back('\0');
  s += m.from;
  s.push_back('\0');
  s += m.subject;
  s.push_back('\0');
  s += m.text;
  s.push_back('\0');
  return s;
}

std::string echo_message(const std::string& area, const std::string& subject, const std::string& date,
                         const std::string& body) {
  MessageSpec m;
  m.subject = subject;
  m.date = date;
  m.text = "AREA:" + area + "\r" + body;
  return make_message(m);
}

std::string make_packet(const HeaderSpec& h, const std::vector<std::string>& messages, bool terminator) {
  std::string s = make_header(h);
  for (const auto& m : messages) s += m;
  // The count is given because a plain literal of NULs would append nothing.
  if (terminator) s += std::string(2, '\0');
  return s;
}

// On failure `out` keeps the header and messages accepted before the fault; on success `error` is
// left untouched.
bool parse_packet(const std::string& data, ParsedPacket* out, std::string* error) {
  *out = ParsedPacket{};
  if (data.size() < 60) {
    *error = "shorter than header and terminator";
    return false;
  }
  out->header = data.substr(0, 58);
  if (static_cast<unsigned char>(data[18]) != 2 || data[19] != 0) {
    *error = "packet type is not 2";
    return false;
  }
  size_t pos = 58;
  for (;;) {
    if (pos + 2 > data.size()) {
      *error = "no terminator at offset " + std::to_string(pos);
      return false;
    }
    if (data[pos] == 0 && data[pos + 1] == 0) {
      if (pos + 2 != data.size()) {
        *error = "bytes after the terminator at offset " + std::to_string(pos + 2);
        return false;
      }
      return true;
    }
    if (static_cast<unsigned char>(data[pos]) != 2) {
      *error = "message type byte is not 2 at offset " + std::to_string(pos);
      return false;
    }
    // The fixed part is 2 type bytes, six 16-bit words and the 20-byte date, so the date starts at
    // 14 and the strings at 34.
    if (pos + 34 > data.size()) {
      *error = "message header cut at offset " + std::to_string(pos);
      return false;
    }
    ParsedMessage m;
    m.offset = pos;
    const char* date = data.data() + pos + 14;
    // The bound keeps a date without a NUL from running into the strings.
    m.date.assign(date, strnlen(date, 20));
    size_t p = pos + 34;
    std::string* fields[4] = {&m.to, &m.from, &m.subject, &m.text};
    for (auto* f : fields) {
      size_t nul = data.find('\0', p);
      if (nul == std::string::npos) {
        *error = "message strings cut at offset " + std::to_string(pos);
        return false;
      }
      f->assign(data, p, nul - p);
      p = nul + 1;
    }
    // Includes the last NUL. A default message at 58 takes 34 + 4 + 6 + 6 + 13 = 63 bytes, so the
    // next starts at 121.
    m.bytes = data.substr(pos, p - pos);
    out->messages.push_back(std::move(m));
    pos = p;
  }
}

}  // namespace testlib
