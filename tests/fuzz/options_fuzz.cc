// The option parser over arbitrary argument vectors: the input, split at its
// NUL bytes, is the argument vector, the program name first.
//
// Checked against a reference reading of the command line, the program name
// never looked at: usage asked for by an argument beginning with /? or -?
// or being -h or --help, then the version (-V, --version), then the first
// argument that is no option (unknown option or not a directory); the
// extension from the first argument beginning with /e and then -e (letters
// in either case, an argument examined by its first 127 characters, one
// separator skipped), the default PKT, one leading full stop removed, and
// refused extensions. The extension is kept whole in its field. No argument
// names a directory here. --no-areas and an area list named are refused
// together. With -q or --quiet only the problem lines show.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/directory.h"
#include "run/options.h"
#include "run/run.h"
#include "texts.h"

namespace {

std::string examined(const std::string& arg) { return fuzzkit::ascii_upper_copy(arg.substr(0, 127)); }

// The examined argument after the program name that begins with `option`,
// if any.
bool find(const std::vector<std::string>& args, const std::string& option, std::string* found) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string u = examined(args[i]);
    if (u.compare(0, option.size(), option) == 0) {
      *found = u;
      return true;
    }
  }
  return false;
}

bool whole(const std::vector<std::string>& args, const std::string& option) {
  for (size_t i = 1; i < args.size(); ++i)
    if (examined(args[i]) == option) return true;
  return false;
}

bool begins(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// True when the argument is one of the options.
bool is_option(const std::string& arg) {
  const std::string u = examined(arg);
  for (const char* p : {"/?", "-?", "/E", "-E"})
    if (begins(u, p)) return true;
  for (const char* w : {"-H", "--HELP", "-V", "--VERSION", "-Q", "--QUIET", "/U", "--UNPACK", "--NO-AREAS"})
    if (u == w) return true;
  if (begins(u, "--AREAS=")) return arg.size() > 8;
  if (begins(u, "--LOG=")) return arg.size() > 6;
  if (begins(u, "/A") || begins(u, "-A")) {
    std::string v = arg.substr(2);
    if (!v.empty() && (v[0] == ':' || v[0] == '=' || v[0] == '-' || v[0] == ' ')) v.erase(0, 1);
    return !v.empty();
  }
  return false;
}

std::string value_of(const std::string& found) {
  std::string v = found.substr(2);
  if (!v.empty() && (v[0] == ':' || v[0] == '=' || v[0] == '-' || v[0] == ' ')) v.erase(0, 1);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::vector<std::string> args;
  const char* p = reinterpret_cast<const char*>(input);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || p[i] == 0) {
      args.emplace_back(p + start, i - start);
      start = i + 1;
    }
  }
  if (args.size() > ombra::kMaxArgs) args.resize(ombra::kMaxArgs);

  ombra::testkit::FakeConsole console;
  ombra::testkit::FakeClock clock;
  clock.now = 1000;
  ombra::testkit::FakeAllocator allocator;
  ombra::Directory dir;
  ombra::Run run({console, clock, allocator, dir});
  for (size_t i = 0; i < args.size(); ++i) run.cmd.arg_table[i] = args[i].c_str();
  run.cmd.arg_count = static_cast<uint32_t>(args.size());
  run.cmd.quiet = ombra::wants_quiet(run);
  const bool go_on = ombra::parse_options(run);

  const bool quiet = whole(args, "-Q") || whole(args, "--QUIET");
  const std::string usage = quiet ? "" : testlib::kUsage;
  std::string found;
  if (find(args, "/?", &found) || find(args, "-?", &found) || whole(args, "-H") || whole(args, "--HELP")) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(run.exit_code == 1);
    FUZZ_CHECK(run.cmd.packet_ext[0] == 0);
    FUZZ_CHECK(console.text == usage);
    return 0;
  }
  if (whole(args, "-V") || whole(args, "--VERSION")) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(run.exit_code == 0);
    FUZZ_CHECK(console.text == (quiet ? std::string() : std::string("Ombra ") + OMBRA_VERSION + "\r\n"));
    return 0;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (is_option(args[i])) continue;
    const bool optionlike = !args[i].empty() && (args[i][0] == '/' || args[i][0] == '-');
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(run.exit_code == 1);
    FUZZ_CHECK(console.text ==
               (optionlike ? "Unknown option: " : "Not a directory or option: ") + args[i] + "\r\n" + usage);
    return 0;
  }
  bool area_list_named = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string u = examined(args[i]);
    area_list_named = area_list_named || begins(u, "--AREAS=") || begins(u, "/A") || begins(u, "-A");
  }
  if (whole(args, "--NO-AREAS") && area_list_named) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(run.exit_code == 1);
    FUZZ_CHECK(console.text.rfind("An area list cannot be named with --no-areas: ", 0) == 0);
    return 0;
  }
  std::string ext;
  if (find(args, "/E", &found)) ext = value_of(found);
  if (find(args, "-E", &found)) ext = value_of(found);
  if (ext.empty()) ext = ".PKT";
  if (ext[0] == '.') ext.erase(0, 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool quarantine = ext.size() == 3 && ext[0] == 'B' && digit(ext[1]) && digit(ext[2]);
  const std::string day = ext.substr(0, 2);
  const bool bundle = ext.size() == 3 && (whole(args, "/U") || whole(args, "--UNPACK")) &&
                      (day == "MO" || day == "TU" || day == "WE" || day == "TH" || day == "FR" || day == "SA" ||
                       day == "SU") &&
                      (digit(ext[2]) || (ext[2] >= 'A' && ext[2] <= 'Z'));
  const bool refused = ext.size() > 70 || ext.find('/') != std::string::npos || ext == "NEW" || ext == "KLL" ||
                       ext == "BAD" || ext == "JNL" || quarantine || bundle;
  if (refused) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(run.exit_code == 1);
    FUZZ_CHECK(console.text == "Invalid extension: " + ext + "\r\n");
    return 0;
  }
  FUZZ_CHECK(go_on);
  FUZZ_CHECK(console.text.empty());
  FUZZ_CHECK(std::memchr(run.cmd.packet_ext, 0, sizeof run.cmd.packet_ext) != nullptr);
  FUZZ_CHECK(ext == run.cmd.packet_ext);
  return 0;
}
