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

bool digit_at(const char* t, int i) { return t[i] >= '0' && t[i] <= '9'; }
int two_digits(const char* t, int i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); }

// Nearly every date is written exactly "DD Mon YY  HH:MM:SS". Such a text
// gives the fields the tokenizer would give, without tokenizing: a month
// name with its capital is found only where it stands in the month list.
// The bytes are tested in order, so nothing past the text's NUL is read.
bool standard_shape(const char* t) {
  return digit_at(t, 0) && digit_at(t, 1) && t[2] == ' ' && t[3] != 0 && t[4] != 0 && t[5] != 0 && t[6] == ' ' &&
         digit_at(t, 7) && digit_at(t, 8) && t[9] == ' ' && t[10] == ' ' && digit_at(t, 11) && digit_at(t, 12) &&
         t[13] == ':' && digit_at(t, 14) && digit_at(t, 15) && t[16] == ':' && digit_at(t, 17) && digit_at(t, 18) &&
         t[19] == 0;
}

bool read_standard_form(const char* t, bool shaped, int fields[6]) {
  if (!shaped) return false;
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (std::memcmp(t + 3, kMonths + 3 * m, 3) == 0) {
      month = m;
      break;
    }
  if (month < 0) return false;
  fields[0] = two_digits(t, 0);
  fields[1] = month;
  fields[2] = two_digits(t, 7);
  fields[3] = two_digits(t, 11);
  fields[4] = two_digits(t, 14);
  fields[5] = two_digits(t, 17);
  return true;
}

// Splits the text into tokens at blanks and colons and reads the fields by
// position.
void read_tokens(const char* text, int fields[6]) {
  char work[kDateText + 1];
  size_t n = 0;
  while (n < kDateText && text[n] != 0) {
    work[n] = text[n];
    ++n;
  }
  std::memset(work + n, 0, sizeof work - n);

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
}

// The messages of a packet are written over a few hours: the start of the
// local hour of recent standard-form dates is kept by the text up to the
// hour ("DD Mon YY  HH"), so that most dates take a look-up and two digits.
struct HourMemo {
  uint64_t key[2] = {0, 0};
  int64_t start = 0;
  uint32_t zone = 0;
  bool used = false;
};
constexpr size_t kMemoSlots = 1024;
HourMemo memo[kMemoSlots];

void hour_key(const char* t, uint64_t key[2]) {
  char bytes[16] = {};
  std::memcpy(bytes, t, 13);
  std::memcpy(key, bytes, sizeof bytes);
}

size_t memo_slot(const uint64_t key[2]) {
  const uint64_t h = (key[0] ^ (key[1] * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  return static_cast<size_t>(h >> 54) % kMemoSlots;
}

// Whole minutes and seconds of a standard-form text that stay in its hour.
bool within_hour(const char* t, int* seconds) {
  const int minute = two_digits(t, 14), second = two_digits(t, 17);
  if (minute > 59 || second > 59) return false;
  *seconds = minute * 60 + second;
  return true;
}

uint32_t in_range(int64_t result) {
  return result < 0 || result > 0xFFFFFFFELL ? kUnknownDate : static_cast<uint32_t>(result);
}

}  // namespace

uint32_t parse_message_date(const char* text) {
  int within = 0;
  const bool shaped = standard_shape(text);
  const bool memo_usable = shaped && within_hour(text, &within);
  uint64_t key[2];
  HourMemo* slot = nullptr;
  uint32_t zone = 0;
  if (memo_usable) {
    hour_key(text, key);
    slot = &memo[memo_slot(key)];
    zone = local_zone_version();
    if (slot->used && slot->zone == zone && slot->key[0] == key[0] && slot->key[1] == key[1])
      return in_range(slot->start + within);
  }
  int fields[6] = {0, 0, 0, 0, 0, 0};  // day, month, year, hour, minute, second
  const bool standard = read_standard_form(text, shaped, fields);
  if (!standard) read_tokens(text, fields);
  int year = fields[2] % 100;
  if (year < 80) year += 100;

  LocalTime t;
  t.day = fields[0];
  t.month = fields[1];
  t.year = year;
  t.hour = fields[3];
  t.minute = fields[4];
  t.second = fields[5];
  int64_t start = 0;
  if (memo_usable && standard && local_hour_start(t, &start)) {
    slot->used = true;
    slot->zone = zone;
    slot->key[0] = key[0];
    slot->key[1] = key[1];
    slot->start = start;
    return in_range(start + within);
  }
  int64_t result = 0;
  if (!local_to_unix(t, &result)) return kUnknownDate;
  return in_range(result);
}

}  // namespace ombra
