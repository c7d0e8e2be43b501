#include "run/options.h"

#include <cstring>

#include "common/ascii.h"
#include "run/run.h"

namespace ombra {
namespace {

// Copies at most `size` - 1 bytes and always terminates.
void copy_text(char* dst, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

bool same_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (ascii_upper(static_cast<unsigned char>(*a)) != ascii_upper(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// Extensions that would make the tool's own files look like packets, or
// that would leave the directory.
bool extension_refused(const char* ext) {
  return std::strlen(ext) > 70 || std::strchr(ext, '/') != nullptr || same_ignoring_case(ext, "NEW") ||
         same_ignoring_case(ext, "KLL") || same_ignoring_case(ext, "BAD");
}

}  // namespace

const char* find_option(Run& run, const char* option) {
  char wanted[128];
  copy_text(wanted, sizeof wanted, option);
  upper_text(wanted);
  size_t wanted_len = std::strlen(wanted);
  CommandLine& cmd = run.cmd;
  for (uint32_t i = 0; i < cmd.arg_count; ++i) {
    // Long arguments are examined by their first 127 characters.
    copy_text(cmd.arg_copy, sizeof cmd.arg_copy, cmd.arg_table[i]);
    upper_text(cmd.arg_copy);
    if (std::strncmp(cmd.arg_copy, wanted, wanted_len) == 0) return cmd.arg_copy;
  }
  return nullptr;
}

const char* option_value(Run& run, const char* option) {
  const char* p = find_option(run, option);
  if (!p) return "";
  p += std::strlen(option);
  if (*p == ':' || *p == '=' || *p == '-' || *p == ' ') ++p;
  return p;
}

void print_usage(Run& run) {
  console_print(run,
                "Ombra.Exe Options:\r\n /e=PKT    Specifies you are working with .PKT files\r\n /e=QQQ    "
                "Specifies you are working with .QQQ files\r\n");
  run.exit_code = kExitFailure;
}

bool parse_options(Run& run) {
  if (find_option(run, "/?") || find_option(run, "-?")) {
    print_usage(run);
    return false;
  }
  // The value is judged whole (as examined) before it goes into packet_ext,
  // so a refusal names it as given.
  char ext[sizeof run.cmd.arg_copy] = {};
  if (find_option(run, "/e")) copy_text(ext, sizeof ext, option_value(run, "/e"));
  if (find_option(run, "-e")) copy_text(ext, sizeof ext, option_value(run, "-e"));
  if (ext[0] == 0) copy_text(ext, sizeof ext, ".PKT");
  if (ext[0] == '.') std::memmove(ext, ext + 1, std::strlen(ext));
  upper_text(ext);
  if (extension_refused(ext)) {
    console_print(run, "Invalid extension: %s\r\n", ext);
    run.exit_code = kExitFailure;
    return false;
  }
  copy_text(run.cmd.packet_ext, sizeof run.cmd.packet_ext, ext);
  return true;
}

}  // namespace ombra
