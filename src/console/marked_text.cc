#include "console/marked_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ombra {
namespace {

// Formats one conversion `spec` (a complete "%...x") of a value.
template <typename T>
void append_conversion(MarkedText& out, const char* spec, T value, bool inserted) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n), inserted);
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), spec, value);
  out.append(big.data(), static_cast<size_t>(n), inserted);
}

void append_number(std::string& spec, int value) { spec += std::to_string(value); }

// Formats the conversion at `percent` with the standard formatted output,
// whatever its flags, width, precision and length; returns where the format
// goes on.
const char* append_any_conversion(MarkedText& out, const char* percent, va_list* ap) {
  const char* q = percent + 1;
  std::string spec = "%";
  while (*q && std::strchr("-+ #0", *q)) spec += *q++;
  if (*q == '*') {
    append_number(spec, va_arg(*ap, int));
    ++q;
  } else {
    while (*q >= '0' && *q <= '9') spec += *q++;
  }
  if (*q == '.') {
    spec += *q++;
    if (*q == '*') {
      append_number(spec, va_arg(*ap, int));
      ++q;
    } else {
      while (*q >= '0' && *q <= '9') spec += *q++;
    }
  }
  std::string length;
  while (*q && std::strchr("hlLqjzt", *q)) length += *q++;
  const char conversion = *q;
  if (conversion == 0) {  // a format cut short: shown as written
    out.append(percent, std::strlen(percent), false);
    return q;
  }
  spec += length;
  spec += conversion;
  ++q;
  switch (conversion) {
    case '%':
      out.append("%", 1, false);
      break;
    case 'd':
    case 'i':
      if (length == "l")
        append_conversion(out, spec.c_str(), va_arg(*ap, long), false);
      else if (length == "ll" || length == "q")
        append_conversion(out, spec.c_str(), va_arg(*ap, long long), false);
      else if (length == "j")
        append_conversion(out, spec.c_str(), va_arg(*ap, intmax_t), false);
      else if (length == "z" || length == "t")
        append_conversion(out, spec.c_str(), va_arg(*ap, ptrdiff_t), false);
      else
        append_conversion(out, spec.c_str(), va_arg(*ap, int), false);
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (length == "l")
        append_conversion(out, spec.c_str(), va_arg(*ap, unsigned long), false);
      else if (length == "ll" || length == "q")
        append_conversion(out, spec.c_str(), va_arg(*ap, unsigned long long), false);
      else if (length == "j")
        append_conversion(out, spec.c_str(), va_arg(*ap, uintmax_t), false);
      else if (length == "z" || length == "t")
        append_conversion(out, spec.c_str(), va_arg(*ap, size_t), false);
      else
        append_conversion(out, spec.c_str(), va_arg(*ap, unsigned), false);
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == "L")
        append_conversion(out, spec.c_str(), va_arg(*ap, long double), false);
      else
        append_conversion(out, spec.c_str(), va_arg(*ap, double), false);
      break;
    case 'c':
      append_conversion(out, spec.c_str(), va_arg(*ap, int), true);
      break;
    case 's':
      append_conversion(out, spec.c_str(), va_arg(*ap, const char*), true);
      break;
    case 'p':
      append_conversion(out, spec.c_str(), va_arg(*ap, void*), false);
      break;
    default:  // not a conversion this program uses: shown as written
      out.append(percent, static_cast<size_t>(q - percent), false);
      break;
  }
  return q;
}

// The conversions the program's messages use, as the standard formatted
// output writes them, without going through it: flags '-' and '0', a
// written width, no precision, lengths none, l, ll and z.
struct SimpleConversion {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  int longs = 0;      // 0, 1 (l) or 2 (ll)
  bool size = false;  // z
  char conversion = 0;
  const char* end = nullptr;
};

// Reads the conversion at `percent` if it is one of those; false leaves it
// to the standard formatted output.
bool read_simple(const char* percent, SimpleConversion& c) {
  const char* q = percent + 1;
  for (;; ++q) {
    if (*q == '-')
      c.left = true;
    else if (*q == '0')
      c.zero = true;
    else
      break;
  }
  for (; *q >= '0' && *q <= '9'; ++q) {
    c.width = c.width * 10 + static_cast<size_t>(*q - '0');
    if (c.width > 4096) return false;
  }
  if (*q == 'l') {
    ++q;
    c.longs = 1;
    if (*q == 'l') {
      ++q;
      c.longs = 2;
    }
  } else if (*q == 'z') {
    ++q;
    c.size = true;
  }
  c.conversion = *q;
  c.end = q + 1;
  switch (c.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      return true;
    case 's':
    case 'c':  // no zero padding of text, no wide characters
      return !c.zero && c.longs == 0 && !c.size;
    default:
      return false;
  }
}

// The formatted text so far, gathered in place and handed to the marked
// text in one piece instead of a string append for each part.
class Pieces {
 public:
  explicit Pieces(MarkedText& out) : out_(out) {}
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() { flush(); }

  void add(const char* data, size_t size, bool inserted) {
    if (size > kSize - used_) {
      flush();
      if (size > kSize) {
        out_.append(data, size, inserted);
        return;
      }
    }
    std::memcpy(text_ + used_, data, size);
    std::memset(outside_ + used_, inserted ? 1 : 0, size);
    used_ += size;
  }
  void fill(char c, size_t count, bool inserted) {
    while (count > 0) {
      if (used_ == kSize) flush();
      const size_t n = std::min(count, kSize - used_);
      std::memset(text_ + used_, c, n);
      std::memset(outside_ + used_, inserted ? 1 : 0, n);
      used_ += n;
      count -= n;
    }
  }
  // The marked text with everything gathered so far, to append to directly.
  MarkedText& flushed() {
    flush();
    return out_;
  }

 private:
  void flush() {
    if (used_ == 0) return;
    out_.text.append(text_, used_);
    out_.outside.append(outside_, used_);
    used_ = 0;
  }

  static constexpr size_t kSize = 256;
  MarkedText& out_;
  size_t used_ = 0;
  char text_[kSize];
  char outside_[kSize];
};

// Appends `body` of `size` bytes padded to the conversion's width; a zero
// padding goes after the `sign` bytes of the body.
void append_padded(Pieces& out, const SimpleConversion& c, const char* body, size_t size, size_t sign, bool inserted) {
  const size_t pad = c.width > size ? c.width - size : 0;
  if (pad == 0) {
    out.add(body, size, inserted);
  } else if (c.left) {
    out.add(body, size, inserted);
    out.fill(' ', pad, inserted);
  } else if (c.zero) {
    out.add(body, sign, inserted);
    out.fill('0', pad, inserted);
    out.add(body + sign, size - sign, inserted);
  } else {
    out.fill(' ', pad, inserted);
    out.add(body, size, inserted);
  }
}

void append_integer(Pieces& out, const SimpleConversion& c, va_list* ap) {
  const bool is_signed = c.conversion == 'd' || c.conversion == 'i';
  unsigned long long magnitude;
  bool negative = false;
  if (is_signed) {
    long long v;
    if (c.size)
      v = va_arg(*ap, ptrdiff_t);
    else if (c.longs == 2)
      v = va_arg(*ap, long long);
    else if (c.longs == 1)
      v = va_arg(*ap, long);
    else
      v = va_arg(*ap, int);
    negative = v < 0;
    magnitude = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  } else if (c.size) {
    magnitude = va_arg(*ap, size_t);
  } else if (c.longs == 2) {
    magnitude = va_arg(*ap, unsigned long long);
  } else if (c.longs == 1) {
    magnitude = va_arg(*ap, unsigned long);
  } else {
    magnitude = va_arg(*ap, unsigned);
  }
  char text[24];
  char* at = text + sizeof text;
  const char* digits = c.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned base = c.conversion == 'x' || c.conversion == 'X' ? 16 : 10;
  do {
    *--at = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (negative) *--at = '-';
  append_padded(out, c, at, static_cast<size_t>(text + sizeof text - at), negative ? 1 : 0, false);
}

}  // namespace

void format_marked(MarkedText& marked, const char* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  Pieces out(marked);
  const char* p = format;
  while (*p) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out.add(p, std::strlen(p), false);
      break;
    }
    out.add(p, static_cast<size_t>(percent - p), false);
    SimpleConversion c;
    if (!read_simple(percent, c)) {
      p = append_any_conversion(out.flushed(), percent, &ap);
      continue;
    }
    p = c.end;
    if (c.conversion == 's') {
      const char* s = va_arg(ap, const char*);
      if (s)
        append_padded(out, c, s, std::strlen(s), 0, true);
      else  // as the standard output shows a null string
        append_conversion(out.flushed(), std::string(percent, c.end).c_str(), s, true);
    } else if (c.conversion == 'c') {
      const char ch = static_cast<char>(va_arg(ap, int));
      append_padded(out, c, &ch, 1, 0, true);
    } else {
      append_integer(out, c, &ap);
    }
  }
  va_end(ap);
}

}  // namespace ombra
