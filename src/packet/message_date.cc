#include "packet/message_date.h"

#include <climits>
#include <cstring>

#include "platform/local_time.h"

namespace ombra {
namespace {

constexpr size_t kDateText = 48;
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// The standard text-to-integer reading: white space, a sign, digits. Kept
// within int range so that no input is undefined.
int decimal_value(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

bool is_delimiter(char c) { return c == ' ' || c == ':'; }

}  // namespace

uint32_t parse_message_date(const char* text) {
  char work[kDateText + 1];
  size_t n = 0;
  while (n < kDateText && text[n] != 0) {
    work[n] = text[n];
    ++n;
  }
  std::memset(work + n, 0, sizeof work - n);

  int fields[6] = {0, 0, 0, 0, 0, 0};  // day, month, year, hour, minute, second
  char* p = work;
  for (int token = 0; token < 6; ++token) {
    while (*p && is_delimiter(*p)) ++p;
    if (*p == 0) break;
    char* start = p;
    while (*p && !is_delimiter(*p)) ++p;
    if (*p) *p++ = 0;
    if (token == 1) {
      const char* found = std::strstr(kMonths, start);
      fields[1] = found ? static_cast<int>((found - kMonths) / 3) : 0;
    } else {
      fields[token] = decimal_value(start);
    }
  }
  int year = fields[2] % 100;
  if (year < 80) year += 100;

  LocalTime t;
  t.day = fields[0];
  t.month = fields[1];
  t.year = year;
  t.hour = fields[3];
  t.minute = fields[4];
  t.second = fields[5];
  int64_t result = 0;
  if (!local_to_unix(t, &result) || result < 0 || result > 0xFFFFFFFELL) return kUnknownDate;
  return static_cast<uint32_t>(result);
}

}  // namespace ombra
