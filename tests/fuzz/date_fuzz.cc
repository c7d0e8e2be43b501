// The message date parser over arbitrary text. The parser may read at most
// 48 bytes, so it is handed a block of exactly 48 (the input, cut or padded
// with NULs): any read beyond them is an overflow.
//
// Checked, with the zone set to UTC, against a reference reading: tokens at
// runs of blanks and colons, the day, a month name searched for in the
// month list, a year of two digits (80-99 the 1900s, else the 2000s), hour,
// minute and second, each field carried as the calendar carries it; the
// result, or 0xFFFFFFFF outside 0 .. 0xFFFFFFFE.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "packet/message_date.h"

namespace {

int decimal(const std::string& token) {
  errno = 0;
  long v = std::strtol(token.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

uint32_t reference_date(const char* block) {
  std::string text(block, strnlen(block, 48));
  std::vector<std::string> tokens;
  size_t p = 0;
  while (tokens.size() < 6) {
    while (p < text.size() && (text[p] == ' ' || text[p] == ':')) ++p;
    if (p == text.size()) break;
    size_t start = p;
    while (p < text.size() && text[p] != ' ' && text[p] != ':') ++p;
    tokens.push_back(text.substr(start, p - start));
  }
  tokens.resize(6);
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int day = tokens[0].empty() ? 0 : decimal(tokens[0]);
  size_t at = tokens[1].empty() ? std::string::npos : kMonths.find(tokens[1]);
  int month = at == std::string::npos ? 0 : static_cast<int>(at / 3);
  int year = tokens[2].empty() ? 0 : decimal(tokens[2]);
  year %= 100;
  if (year < 80) year += 100;
  int hour = decimal(tokens[3]), minute = decimal(tokens[4]), second = decimal(tokens[5]);

  tm first{};
  first.tm_year = year;
  first.tm_mon = month;
  first.tm_mday = 1;
  const int64_t month_start = static_cast<int64_t>(timegm(&first));
  const int64_t t = month_start + (static_cast<int64_t>(day) - 1) * 86400 + static_cast<int64_t>(hour) * 3600 +
                    static_cast<int64_t>(minute) * 60 + second;
  if (t < 0 || t > 0xFFFFFFFELL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::unique_ptr<char[]> block(new char[48]());
  std::memcpy(block.get(), input, size < 48 ? size : 48);
  const uint32_t got = ombra::parse_message_date(block.get());
  FUZZ_CHECK(got == reference_date(block.get()));
  return 0;
}
