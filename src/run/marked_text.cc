/*
 * Formats printf-style text while recording which parts came from character and string arguments.
 * The format is cut into literal stretches and single conversions; each conversion is rebuilt as
 * its own small format and given to snprintf with one argument. Every piece is appended in order
 * to the MarkedText with a flag, true for %c and %s output and false for the rest.
 */
#include "run/marked_text.h"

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
  // n leaves out the terminator, so 127 characters still fit and 128 take the heap path.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n), inserted);
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), spec, value);
  out.append(big.data(), static_cast<size_t>(n), inserted);
}

// Writes a * argument into the spec as digits, so snprintf needs only the value. A width of -5
// becomes "%-5", which left-justifies just as printf does.
void append_number(std::string& spec, int value) { spec += std::to_string(value); }

}  // namespace

// For "%s: %*d" with "ab", 4 and 7, it appends "ab" as inserted, then ": " and "   7" as not
// inserted.
void format_marked(MarkedText& out, const char* format, va_list args) {
  const char* p = format;
  while (*p) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out.append(p, std::strlen(p), false);
      return;
    }
    out.append(p, static_cast<size_t>(percent - p), false);
    const char* q = percent + 1;
    // strchr also finds the closing null, so the flag and length loops test *q first; otherwise
    // they would run past the end of the format.
    std::string spec = "%";
    while (*q && std::strchr("-+ #0", *q)) spec += *q++;
    if (*q == '*') {
      append_number(spec, va_arg(args, int));
      ++q;
    } else {
      while (*q >= '0' && *q <= '9') spec += *q++;
    }
    if (*q == '.') {
      spec += *q++;
      if (*q == '*') {
        append_number(spec, va_arg(args, int));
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
      return;
    }
    spec += length;
    spec += conversion;
    ++q;
    // Each branch must take the type the caller passed, or later arguments would be misread. h and
    // hh fall through to int because variadic arguments are promoted; the length kept in spec
    // narrows the value again.
    switch (conversion) {
      // Flags and width are dropped: "%5%" gives a single percent sign and takes no argument.
      case '%':
        out.append("%", 1, false);
        break;
      case 'd':
      case 'i':
        if (length == "l")
          append_conversion(out, spec.c_str(), va_arg(args, long), false);
        else if (length == "ll" || length == "q")
          append_conversion(out, spec.c_str(), va_arg(args, long long), false);
        else if (length == "j")
          append_conversion(out, spec.c_str(), va_arg(args, intmax_t), false);
        else if (length == "z" || length == "t")
          append_conversion(out, spec.c_str(), va_arg(args, ptrdiff_t), false);
        else
          append_conversion(out, spec.c_str(), va_arg(args, int), false);
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (length == "l")
          append_conversion(out, spec.c_str(), va_arg(args, unsigned long), false);
        else if (length == "ll" || length == "q")
          append_conversion(out, spec.c_str(), va_arg(args, unsigned long long), false);
        else if (length == "j")
          append_conversion(out, spec.c_str(), va_arg(args, uintmax_t), false);
        else if (length == "z" || length == "t")
          append_conversion(out, spec.c_str(), va_arg(args, size_t), false);
        else
          append_conversion(out, spec.c_str(), va_arg(args, unsigned), false);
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
          append_conversion(out, spec.c_str(), va_arg(args, long double), false);
        else
          append_conversion(out, spec.c_str(), va_arg(args, double), false);
        break;
      // Padding counts as inserted too: "%-5s" with "ab" marks all five characters.
      case 'c':
        append_conversion(out, spec.c_str(), va_arg(args, int), true);
        break;
      case 's':
        append_conversion(out, spec.c_str(), va_arg(args, const char*), true);
        break;
      case 'p':
        append_conversion(out, spec.c_str(), va_arg(args, void*), false);
        break;
      default:  // not a conversion this program uses: shown as written
        out.append(percent, static_cast<size_t>(q - percent), false);
        break;
    }
    p = q;
  }
}

}  // namespace ombra
