// The option parser over arbitrary argument vectors: the input, split at its
// NUL bytes, is the argument vector, the program name first.
//
// Checked against a reference reading of the command line, the program name
// never looked at. Each argument is a directory (after "--", one that names
// an existing directory, or one that begins with '/' and holds a second '/'
// with no '=' or ':' before it), the value of the --log, --areas or --state
// before it, or an option. Help (-h, --help) and the version (-V,
// --version) are asked for before anything else, the first of them
// winning, unless an option begins with /? or -?, which asks for the usage
// on the console. Then, in order, the first argument that is a second
// directory or no option ends the run; --no-areas and an area list named
// are refused together; the extension comes from the first option
// beginning with /e and then -e (letters in either case, an argument
// examined by its first 127 characters, one separator skipped), the
// default PKT, one leading full stop removed, and refused extensions. The
// extension is kept whole in its field. With -q or --quiet only the
// problem lines show.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/directory.h"
#include "platform/working_directory.h"
#include "run/options.h"
#include "run/run.h"
#include "texts.h"

namespace {

std::string examined(const std::string& arg) { return fuzzkit::ascii_upper_copy(arg.substr(0, 127)); }

bool begins(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

enum class Role { kOption, kValue, kDirectory };

bool takes_value(const std::string& arg) {
  const std::string u = examined(arg);
  return u == "--LOG" || u == "--AREAS" || u == "--STATE";
}

bool path_like(const std::string& arg) {
  if (arg.empty() || arg[0] != '/') return false;
  const size_t second = arg.find('/', 1);
  return second != std::string::npos && arg.find_first_of("=:") > second;
}

std::vector<Role> roles_of(const std::vector<std::string>& args) {
  std::vector<Role> roles(args.size(), Role::kOption);
  bool ended = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (ended)
      roles[i] = Role::kDirectory;
    else if (i > 1 && roles[i - 1] == Role::kOption && takes_value(args[i - 1]))
      roles[i] = Role::kValue;
    else if (args[i] == "--")
      ended = true;
    else if (path_like(args[i]) || ombra::names_directory(args[i].c_str()))
      roles[i] = Role::kDirectory;
  }
  return roles;
}

// The examined option after the program name that begins with `option`,
// if any.
bool find(const std::vector<std::string>& args, const std::vector<Role>& roles, const std::string& option,
          std::string* found) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (roles[i] != Role::kOption) continue;
    std::string u = examined(args[i]);
    if (u.compare(0, option.size(), option) == 0) {
      *found = u;
      return true;
    }
  }
  return false;
}

bool whole(const std::vector<std::string>& args, const std::vector<Role>& roles, const std::string& option) {
  for (size_t i = 1; i < args.size(); ++i)
    if (roles[i] == Role::kOption && examined(args[i]) == option) return true;
  return false;
}

// True when option `i` is one of the options; `area_list` is set for one
// that names an area list.
bool is_option(const std::vector<std::string>& args, const std::vector<Role>& roles, size_t i, bool* area_list) {
  const std::string& arg = args[i];
  const std::string u = examined(arg);
  *area_list = false;
  for (const char* p : {"/?", "-?", "/E", "-E"})
    if (begins(u, p)) return true;
  for (const char* w : {"-H", "--HELP", "-V", "--VERSION", "-Q", "--QUIET", "/U", "--UNPACK", "--NO-AREAS", "--"})
    if (u == w) return true;
  if (takes_value(arg)) {
    *area_list = u == "--AREAS";
    return i + 1 < args.size() && roles[i + 1] == Role::kValue && !args[i + 1].empty();
  }
  if (begins(u, "--AREAS=")) return *area_list = arg.size() > 8;
  if (begins(u, "--LOG=")) return arg.size() > 6;
  if (begins(u, "--STATE=")) return arg.size() > 8;
  if (begins(u, "/A") || begins(u, "-A")) {
    std::string v = arg.substr(2);
    if (!v.empty() && (v[0] == ':' || v[0] == '=' || v[0] == '-' || v[0] == ' ')) v.erase(0, 1);
    return *area_list = !v.empty();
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
  ombra::classify_arguments(run);
  const ombra::EarlyRequest request = ombra::early_request(run);

  const std::vector<Role> roles = roles_of(args);
  std::string found;
  const bool usage_asked = find(args, roles, "/?", &found) || find(args, roles, "-?", &found);
  ombra::EarlyRequest expected_request = ombra::EarlyRequest::kNone;
  for (size_t i = 1; i < args.size() && !usage_asked; ++i) {
    if (roles[i] != Role::kOption) continue;
    const std::string u = examined(args[i]);
    if (u == "-H" || u == "--HELP") expected_request = ombra::EarlyRequest::kHelp;
    if (u == "-V" || u == "--VERSION") expected_request = ombra::EarlyRequest::kVersion;
    if (expected_request != ombra::EarlyRequest::kNone) break;
  }
  FUZZ_CHECK(request == expected_request);
  if (request != ombra::EarlyRequest::kNone) return 0;

  run.cmd.quiet = ombra::wants_quiet(run);
  const ombra::RunStep step = ombra::parse_options(run);
  const bool go_on = static_cast<bool>(step);
  const bool quiet = whole(args, roles, "-Q") || whole(args, roles, "--QUIET");
  FUZZ_CHECK(run.cmd.quiet == quiet);
  const std::string usage = quiet ? "" : testlib::kUsage;
  if (usage_asked) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(step.exit_code() == 1);
    FUZZ_CHECK(run.cmd.packet_ext[0] == 0);
    FUZZ_CHECK(console.text == usage);
    return 0;
  }
  bool directory = false, area_list_named = false;
  for (size_t i = 1; i < args.size(); ++i) {
    bool names_list = false;
    if (roles[i] == Role::kValue) continue;
    if (roles[i] == Role::kDirectory && !directory) {
      directory = true;
      continue;
    }
    std::string line;
    if (roles[i] == Role::kDirectory)
      line = "Only one directory may be given: ";
    else if (!is_option(args, roles, i, &names_list))
      line = !args[i].empty() && (args[i][0] == '/' || args[i][0] == '-') ? "Unknown option: "
                                                                          : "Not a directory or option: ";
    area_list_named = area_list_named || names_list;
    if (line.empty()) continue;
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(step.exit_code() == 1);
    FUZZ_CHECK(console.text == line + args[i] + "\r\n" + usage);
    return 0;
  }
  FUZZ_CHECK(directory == (run.cmd.directory != nullptr));
  if (whole(args, roles, "--NO-AREAS") && area_list_named) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(step.exit_code() == 1);
    FUZZ_CHECK(console.text.rfind("An area list cannot be named with --no-areas: ", 0) == 0);
    return 0;
  }
  std::string ext;
  if (find(args, roles, "/E", &found)) ext = value_of(found);
  if (find(args, roles, "-E", &found)) ext = value_of(found);
  if (ext.empty()) ext = ".PKT";
  if (ext[0] == '.') ext.erase(0, 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool quarantine = ext.size() == 3 && ext[0] == 'B' && digit(ext[1]) && digit(ext[2]);
  const std::string day = ext.substr(0, 2);
  const bool bundle =
      ext.size() == 3 && (whole(args, roles, "/U") || whole(args, roles, "--UNPACK")) &&
      (day == "MO" || day == "TU" || day == "WE" || day == "TH" || day == "FR" || day == "SA" || day == "SU") &&
      (digit(ext[2]) || (ext[2] >= 'A' && ext[2] <= 'Z'));
  const bool refused = ext.size() > 70 || ext.find('/') != std::string::npos || ext == "NEW" || ext == "KLL" ||
                       ext == "BAD" || ext == "JNL" || quarantine || bundle;
  if (refused) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(step.exit_code() == 1);
    FUZZ_CHECK(console.text == "Invalid extension: " + ext + "\r\n");
    return 0;
  }
  FUZZ_CHECK(go_on);
  FUZZ_CHECK(console.text.empty());
  FUZZ_CHECK(std::memchr(run.cmd.packet_ext, 0, sizeof run.cmd.packet_ext) != nullptr);
  FUZZ_CHECK(ext == run.cmd.packet_ext);
  return 0;
}
