// The option parser over arbitrary argument vectors: the input, split at its
// NUL bytes, is the argument vector, the program name first.
//
// Checked against a reference reading of the command line: usage asked for
// by an argument beginning with /? or -?, the extension from the first
// argument beginning with /e and then -e (letters in either case, an
// argument examined by its first 127 characters, one separator skipped), the
// default PKT, one leading full stop removed, and refused extensions. The
// extension is kept whole in its field.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/directory.h"
#include "run/options.h"
#include "run/run.h"

namespace {

std::string examined(const std::string& arg) { return fuzzkit::ascii_upper_copy(arg.substr(0, 127)); }

// The examined argument that begins with `option`, if any.
bool find(const std::vector<std::string>& args, const std::string& option, std::string* found) {
  for (const std::string& a : args) {
    std::string u = examined(a);
    if (u.compare(0, option.size(), option) == 0) {
      *found = u;
      return true;
    }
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
  const bool go_on = ombra::parse_options(run);

  std::string found;
  if (find(args, "/?", &found) || find(args, "-?", &found)) {
    FUZZ_CHECK(!go_on);
    FUZZ_CHECK(run.exit_code == 1);
    FUZZ_CHECK(run.cmd.packet_ext[0] == 0);
    FUZZ_CHECK(console.text ==
               "Ombra.Exe Options:\r\n /e=PKT    Specifies you are working with .PKT files\r\n /e=QQQ    "
               "Specifies you are working with .QQQ files\r\n");
    return 0;
  }
  std::string ext;
  if (find(args, "/E", &found)) ext = value_of(found);
  if (find(args, "-E", &found)) ext = value_of(found);
  if (ext.empty()) ext = ".PKT";
  if (ext[0] == '.') ext.erase(0, 1);
  const bool refused = ext.size() > 70 || ext.find('/') != std::string::npos || ext == "NEW" || ext == "KLL" ||
                       ext == "BAD";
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
