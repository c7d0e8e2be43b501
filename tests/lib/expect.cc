/*
 * Computes what a run should produce and extracts what it reported, for tests to compare.
 * reference_compare ranks two messages by area, subject, date and message id; small helpers cut
 * out each key and compare_keys or reference_date makes it comparable. header_signature applies
 * crc32_raw to a header whose creation time is blanked. mask_times and parse_console work on
 * captured console text instead.
 */
#include "expect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>

namespace testlib {
namespace {

bool terminator(unsigned char c) { return c == 0x00 || c == 0x01 || c == 0x0A || c == 0x0D; }

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// Keys are compared up to SOH, LF, CR or NUL; `fold` upper-cases letters.
int compare_keys(const std::string& a, const std::string& b, bool fold) {
  // Past its end a string reads as NUL, which is a terminator, so the loop always stops. The
  // difference is tested before the terminator, so "FIDO" sorts ahead of "FIDO.TEST".
  for (size_t i = 0;; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    unsigned char fx = fold ? upper(x) : x, fy = fold ? upper(y) : y;
    if (fx != fy) return fx < fy ? -1 : 1;
    if (terminator(x)) return 0;
  }
}

// The key runs on into the message body, but compare_keys stops at the CR that ends the area line.
// Messages without an area get an empty key and sort first.
std::string area_key(const ParsedMessage& m) { return m.text.rfind("AREA:", 0) == 0 ? m.text.substr(5) : ""; }

// Drops one "Re: " and then one two-digit number with its colon. For "Re: 12: Nodelist", `at` goes
// from 0 to 4 to 7, leaving " Nodelist" with its leading space.
std::string subject_key(const std::string& s) {
  size_t at = 0;
  if (s.size() >= 4 && upper(s[0]) == 'R' && upper(s[1]) == 'E' && s[2] == ':' && s[3] == ' ') at = 4;
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  if (digit(at) && digit(at + 1) && at + 2 < s.size() && s[at + 2] == ':') at += 3;
  return s.substr(at);
}

std::string msgid_key(const std::string& text) {
  size_t at = text.find(".MSGID");
  return at == std::string::npos ? "" : text.substr(at + 1);
}

}  // namespace

// The register is returned as it stands, so passing a result as `init` continues the CRC over
// further data.
uint32_t crc32_raw(const std::string& data, uint32_t init) {
  uint32_t r = init;
  for (unsigned char c : data) {
    r ^= c;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0u);
  }
  return r;
}

uint32_t header_signature(const std::string& header) {
  // The header must have at least 18 bytes, because the loop below writes up to index 17; anything
  // after byte 58 is ignored.
  std::string h = header.substr(0, 58);
  for (size_t i = 4; i < 18; ++i) h[i] = 0;
  return crc32_raw(h);
}

uint32_t reference_date(const std::string& date) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : date) {
    // Empty tokens are dropped, so the double space in "22 Dec 26  03:06:22" still gives exactly
    // six tokens.
    if (c == ' ' || c == ':') {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  // Pads a short date with empty tokens, which atoi reads as 0, so the indexing below stays in
  // range.
  tokens.resize(6);
  std::tm t{};
  t.tm_mday = std::atoi(tokens[0].c_str());
  const char* m = tokens[1].empty() ? kMonths : std::strstr(kMonths, tokens[1].c_str());
  // Each name takes three letters: "Dec" is found at offset 33, giving month 11. An unknown name
  // counts as January.
  t.tm_mon = m ? static_cast<int>((m - kMonths) / 3) : 0;
  int year = std::atoi(tokens[2].c_str()) % 100;
  // tm_year counts from 1900, so 26 becomes 126 (2026) while 95 stays 95 (1995).
  t.tm_year = year < 80 ? year + 100 : year;
  t.tm_hour = std::atoi(tokens[3].c_str());
  t.tm_min = std::atoi(tokens[4].c_str());
  t.tm_sec = std::atoi(tokens[5].c_str());
  // timegm ignores the local time zone and normalizes fields that are out of range.
  long long v = static_cast<long long>(timegm(&t));
  // 0xFFFFFFFF is kept as the mark for an unusable date, so such messages sort after all dated
  // ones.
  if (v < 0 || v > 0xFFFFFFFELL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

int reference_compare(const ParsedMessage& a, const ParsedMessage& b) {
  if (int r = compare_keys(area_key(a), area_key(b), false)) return r;
  if (int r = compare_keys(subject_key(a.subject), subject_key(b.subject), true)) return r;
  uint32_t da = reference_date(a.date), db = reference_date(b.date);
  if (da != db) return da < db ? -1 : 1;
  return compare_keys(msgid_key(a.text), msgid_key(b.text), false);
}

std::string mask_times(const std::string& console) {
  static const std::regex seconds("Time spent: [0-9]+\\.[0-9]+ seconds");
  static const std::regex rate("[0-9]+\\.[0-9]+ per second");
  std::string s = std::regex_replace(console, seconds, "Time spent: #.# seconds");
  return std::regex_replace(s, rate, "# per second");
}

ConsoleReport parse_console(const std::string& console) {
  static const char kGroupStats[] = "\xC2\xB7 messages: ";
  static const char kTotals[] = "\xE2\x96\xA0 messages: ";
  static const char kFlushEnd[] = "Killing completed sources... Continuing.";
  ConsoleReport report;
  size_t pos = 0;
  while (pos <= console.size()) {
    size_t end = console.find("\r\n", pos);
    if (end == std::string::npos) end = console.size();
    std::string line = console.substr(pos, end - pos);
    // For a last line without CRLF this moves `pos` beyond the text, which ends the loop.
    pos = end + 2;
    size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);  // what stays visible
    // Fetched anew for each line, since push_back may move the groups and invalidate an older
    // pointer.
    GroupReport* g = report.groups.empty() ? nullptr : &report.groups.back();
    if (line.rfind("Processing ", 0) == 0) {
      GroupReport n;
      // The name starts after the 11 characters of "Processing "; without ".. " the rest of the
      // line is taken.
      n.packet = line.substr(11, line.find(".. ") - 11);
      report.groups.push_back(n);
    } else if (g && line.rfind("Reading ", 0) == 0) {
      g->reading.push_back(line.substr(8));
    } else if (g && line.size() >= sizeof kFlushEnd - 1 &&
               line.compare(line.size() - (sizeof kFlushEnd - 1), std::string::npos, kFlushEnd) == 0) {
      // atol reads the count at the start of the line and ignores the text after it.
      g->loads.push_back(line.rfind("Nothing in buffer.. ", 0) == 0 ? 0 : std::atol(line.c_str()));
    } else if (g && line.rfind(kGroupStats, 0) == 0) {
      std::sscanf(line.c_str() + sizeof kGroupStats - 1, "%ld in, %ld out.", &g->in, &g->out);
    } else if (line.rfind(kTotals, 0) == 0) {
      std::sscanf(line.c_str() + sizeof kTotals - 1, "%ld in, %ld out.", &report.in, &report.out);
    }
  }
  return report;
}

}  // namespace testlib
