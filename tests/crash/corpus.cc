/*
 * Builds directories of packets with known messages, runs the tool over them and checks what is
 * left. A corpus carries its files together with the messages expected to be kept, dropped or
 * quarantined; write_corpus puts the files down, and after a run survey holds the directory
 * against those lists. Traces of the tool's calls are split into phases, from which spread_points
 * picks the call numbers to interrupt. BackgroundRun drives a run that can be held, resumed or
 * killed, and must be waited for before its exit code is known.
 */
#include "corpus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bundle_writer.h"
#include "common/ascii.h"
#include "common/file_roles.h"
#include "packets.h"
#include "text.h"

extern char** environ;

namespace crash {
namespace {

// A xorshift generator: the same seed gives the same sequence. A state of 0 would yield 0 forever,
// and the added 1 keeps seed 0 away from it.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Gives 0 to n - 1; n must not be 0.
  uint32_t below(uint32_t n) { return next() % n; }

 private:
  uint32_t state_;
};

using testlib::ends_with;
using testlib::upper;

// A day of the week and a letter or digit.
bool is_bundle_name(const std::string& upper_name) {
  // Expects the name in upper case already. In "0000000A.MO0" the dot is fourth from the end, "MO"
  // follows it and "0" is the last character.
  const size_t n = upper_name.size();
  if (n < 5 || upper_name[n - 4] != '.') return false;
  const std::string day = upper_name.substr(n - 3, 2);
  const bool is_day = day == "MO" || day == "TU" || day == "WE" || day == "TH" || day == "FR" || day == "SA" || day == "SU";
  return is_day && isalnum(static_cast<unsigned char>(upper_name[n - 1]));
}

// A packet cut short by a crash: nothing at all, or the header and whole
// messages without the terminator, perhaps ending in part of a message.
// Collects the whole messages.
bool unterminated_packet(const std::string& data, testlib::ParsedPacket* out) {
  *out = testlib::ParsedPacket{};
  // Too short for the 58 bytes of the header, an empty file included: accepted as cut, with no
  // messages.
  if (data.size() < 58) return true;
  size_t pos = 58;
  while (pos < data.size()) {
    // A whole packet also ends here with false, because its terminator starts with a zero byte
    // where a message would start with 2.
    if (static_cast<unsigned char>(data[pos]) != 2) return false;
    // A message is 34 bytes of fixed length and then four strings, each ended by a zero byte. If
    // the data stops inside the fixed part, p lies past the end and no string is looked for.
    size_t p = pos + 34;
    bool whole = p <= data.size();
    for (int s = 0; s < 4 && whole; ++s) {
      size_t nul = data.find('\0', p);
      whole = nul != std::string::npos;
      p = whole ? nul + 1 : data.size();
    }
    // The partial message at the end is left out, but the packet still counts as cut short.
    if (!whole) return true;
    testlib::ParsedMessage m;
    m.bytes = data.substr(pos, p - pos);
    out->messages.push_back(std::move(m));
    pos = p;
  }
  return true;
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The areas that AREAS.BBS in make_corpus lists; a message for one of them is expected to survive
// the run.
const char* const kListed[] = {"ALPHA", "BETA", "GAMMA"};

}  // namespace

// Fills the files and, alongside, the lists of messages that survey later looks for. A message
// enters exactly one of kept, dropped and quarantined, and its bytes also go into a packet.
Corpus make_corpus(uint32_t seed, int packets, bool quarantined) {
  Corpus c;
  Random rnd(seed);
  c.files.push_back({"AREAS.BBS", "Areas of this node\r\n"
                                  "c:\\msg\\alpha ALPHA\r\n"
                                  "c:\\msg\\beta BETA\r\n"
                                  "c:\\msg\\gamma GAMMA 2:5020/1\r\n",
                     1600000000});
  for (int i = 0; i < packets; ++i) {
    // Each group differs from group 0 in one header field: origin node, password or destination
    // net. Packets 1, 5 and 9, for instance, share origin node 7.
    const int group = i % 4;
    testlib::HeaderSpec h;
    if (group == 1) h.orig_node = 7;
    if (group == 2) h.password = "PW";
    if (group == 3) h.dest_net = 5021;
    // Creation time and baud differ from packet to packet; they take no part
    // in the header match.
    h.year = static_cast<uint16_t>(2020 + rnd.below(6));
    h.second = static_cast<uint16_t>(rnd.below(60));
    h.baud = static_cast<uint16_t>(rnd.below(3) * 9600);
    // Group 0 needs more than one load of 3250 messages.
    const int count = group == 0 ? 600 + static_cast<int>(rnd.below(50)) : 3 + static_cast<int>(rnd.below(40));
    std::vector<std::string> messages;
    for (int k = 0; k < count; ++k) {
      char date[32];
      std::snprintf(date, sizeof date, "%02u %s %02u  %02u:%02u:%02u", 1 + rnd.below(28), kMonths[rnd.below(12)],
                    rnd.below(30), rnd.below(24), rnd.below(60), rnd.below(60));
      char id[64];
      // Makes the bytes of each message unique within the corpus, such as "id 6-2-17" for seed 6,
      // packet 2, message 17. The survey counts messages by their bytes and names a lost one by
      // this id, so both depend on it.
      std::snprintf(id, sizeof id, "id %u-%d-%d\r", seed, i, k);
      std::string body = std::string(id) + std::string(10 + rnd.below(110), static_cast<char>('a' + rnd.below(26))) + "\r";
      std::string subject = (rnd.below(4) == 0 ? "Re: Topic " : "Topic ") + std::to_string(rnd.below(20));
      // Of 100 values, 0 to 9 give a message built without an area, 10 to 19 one for JUNK, which
      // AREAS.BBS doesn't list, and the other 80 one for a listed area. A message meant for
      // quarantine never goes to JUNK, or it would be expected in two places.
      const uint32_t kind = rnd.below(100);
      const bool quarantine = rnd.below(150) == 0 && quarantined;
      if (quarantine) subject = std::string(80, 'Q');  // longer than other software takes
      std::string message;
      if (kind < 10) {
        testlib::MessageSpec m;
        m.subject = subject;
        m.date = date;
        m.text = body;
        message = testlib::make_message(m);
      } else if (kind < 20 && !quarantine) {
        message = testlib::echo_message("JUNK", subject, date, body);
        // It still goes into the packet, but the continue keeps it out of kept and quarantined:
        // after a finished run it must be in no packet.
        c.dropped.push_back(message);
        messages.push_back(message);
        continue;
      } else {
        message = testlib::echo_message(kListed[rnd.below(3)], subject, date, body);
      }
      (quarantine ? c.quarantined : c.kept).push_back(message);
      messages.push_back(message);
    }
    // The seed sits above the low 16 bits: seed 6 gives "000600A0.PKT" for packet 0 and
    // "000600a5.pkt" for packet 5.
    char name[32];
    // One name in lower case: the tool treats names without regard to case.
    std::snprintf(name, sizeof name, i == 5 ? "%08x.pkt" : "%08X.PKT", (seed << 16) + static_cast<uint32_t>(i) + 0xA0);
    c.files.push_back({name, testlib::make_packet(h, messages), 1700000000 + 10 * static_cast<int64_t>(i)});
  }
  return c;
}

// Only the packaging differs from make_corpus, so the lists of expected messages stay valid. The
// first five files are AREAS.BBS and packets 0 to 3, one of each header group; packets must
// therefore be at least 4, and per_bundle at least 1 for the loop to advance.
Corpus make_bundled_corpus(uint32_t seed, int per_bundle, int packets) {
  Corpus c = make_corpus(seed, packets);
  c.args = {"--unpack"};
  // The first few packets stay bare; the others arrive in bundles, each
  // with the time of its first packet.
  std::vector<CorpusFile> kept(c.files.begin(), c.files.begin() + 5);
  int n = 0;
  // With 12 packets and per_bundle 3, files 5 to 12 make bundles of 3, 3 and 2 packets.
  for (size_t i = 5; i < c.files.size(); i += static_cast<size_t>(per_bundle), ++n) {
    std::vector<std::string> packets;
    for (size_t k = i; k < c.files.size() && k < i + static_cast<size_t>(per_bundle); ++k)
      packets.push_back(c.files[k].data);
    char name[32];
    // Day and letter case alternate: seed 7 gives "00000700.TU0", then "00000701.mo1".
    std::snprintf(name, sizeof name, n % 2 ? "%08X.mo%d" : "%08X.TU%d", seed * 256 + static_cast<uint32_t>(n), n % 10);
    kept.push_back({name, testlib::make_bundle(packets), c.files[i].mtime});
  }
  c.files = std::move(kept);
  return c;
}

void write_corpus(const Corpus& corpus, const testlib::TempDir& dir) {
  for (const auto& f : corpus.files) {
    dir.write(f.name, f.data);
    // Must follow the write, which would move the time again.
    dir.set_mtime(f.name, f.mtime);
  }
}

std::string Survey::summary() const {
  std::ostringstream s;
  // Thirteen problems print as ten lines and "... 3 more".
  for (size_t i = 0; i < problems.size() && i < 10; ++i) s << problems[i] << "\n";
  if (problems.size() > 10) s << "... " << problems.size() - 10 << " more\n";
  return s.str();
}

// Counts each message by its bytes and then ticks off the corpus lists. With unfinished set, the
// directory is that of a stopped run: sources, bundles and merged packets may all still hold
// messages, so it is enough that each kept or quarantined one is somewhere. Extra copies are
// counted apart and are not problems; the caller decides whether they are allowed.
Survey survey(const Corpus& corpus, const testlib::TempDir& dir, bool unfinished, bool cut_quarantine_allowed) {
  Survey out;
  std::map<std::string, size_t> in_packets, in_quarantine;
  for (const std::string& name : dir.list()) {
    const std::string u = upper(name);
    if (u == "AREAS.BBS" || u == ombra::upper_copy(ombra::kLockFileName)) continue;
    // The run's state directory: the list leaves it out when empty, as a run
    // leaves it; records still in it after a run that was not stopped are
    // leftovers.
    if (std::filesystem::is_directory(dir.file(name)) && name.rfind(ombra::kStateDirectoryName, 0) == 0) {
      if (!unfinished)
        for (const auto& e : std::filesystem::directory_iterator(dir.file(name)))
          out.problems.push_back("leftover " + name + "/" + e.path().filename().string());
      continue;
    }
    const std::string data = dir.read(name);
    // Reported with unfinished set too, and its messages are not counted.
    if (ombra::is_consumed_name(u)) {
      out.problems.push_back("leftover " + name);
      continue;
    }
    // An empty packet is 60 bytes: 58 of header and two zero bytes. One that small is ignored
    // here; a larger one is a leftover after a finished run, but is parsed below for its messages
    // when the run was stopped.
    if (ombra::is_merged_name(u) && !(unfinished && data.size() > 60)) {
      if (data.size() > 60) out.problems.push_back("leftover " + name + " of " + std::to_string(data.size()) + " bytes");
      continue;
    }
    // A bundle a stopped run kept still holds its messages.
    std::vector<std::string> members;
    // A bundle that can't be read as an archive falls through to the name checks below.
    if (unfinished && is_bundle_name(u) && testlib::read_zip(data, &members)) {
      for (const std::string& member : members) {
        testlib::ParsedPacket p;
        std::string error;
        if (!testlib::parse_packet(member, &p, &error)) out.problems.push_back("malformed packet in " + name);
        for (const auto& m : p.messages) ++in_packets[m.bytes];
      }
      continue;
    }
    const bool quarantine = ombra::is_quarantine_name(u);
    if (!quarantine && !ends_with(u, ".PKT") && !ombra::is_merged_name(u)) {
      out.problems.push_back("unexpected file " + name);
      continue;
    }
    testlib::ParsedPacket p;
    std::string error;
    if (!testlib::parse_packet(data, &p, &error)) {
      // The order matters: unterminated_packet overwrites p with the whole messages it finds, so
      // it is called only for a quarantine packet that is allowed to be cut.
      if (!quarantine || !cut_quarantine_allowed || !unterminated_packet(data, &p)) {
        out.problems.push_back("malformed " + name + ": " + error);
        continue;
      }
      ++out.unterminated_quarantine;
    }
    // After a stopped run a quarantined message may still be in its source packet, so both kinds
    // share one map, the one that expect_present is given for them below.
    auto& counts = quarantine && !unfinished ? in_quarantine : in_packets;
    for (const auto& m : p.messages) ++counts[m.bytes];
  }
  // Removes what it finds, so that only messages nobody expected remain in the map. A message
  // listed twice would be reported lost the second time.
  auto expect_present = [&](const std::vector<std::string>& messages, std::map<std::string, size_t>& where,
                            const char* what) {
    for (const auto& m : messages) {
      auto it = where.find(m);
      if (it == where.end()) {
        // Needs "id " in the message, as make_corpus writes it; substr would throw without it.
        const std::string id = m.substr(m.find("id "), 24);
        out.problems.push_back(std::string("lost ") + what + " message " + id.substr(0, id.find('\r')));
        continue;
      }
      // Three copies of a message add one to duplicated_messages and two to extra_copies.
      if (it->second > 1) {
        ++out.duplicated_messages;
        out.extra_copies += it->second - 1;
      }
      where.erase(it);
    }
  };
  expect_present(corpus.kept, in_packets, "merged");
  expect_present(corpus.quarantined, unfinished ? in_packets : in_quarantine, "quarantined");
  // A stopped run may not have dropped them yet. After a finished run they stay in the map and are
  // reported as unknown.
  if (unfinished)
    for (const auto& m : corpus.dropped) in_packets.erase(m);
  // After a finished run, a quarantined message that landed in an ordinary packet shows up here
  // and also as lost above.
  for (const auto& [bytes, n] : in_packets)
    out.problems.push_back("unknown message in a packet (" + std::to_string(bytes.size()) + " bytes)");
  for (const auto& [bytes, n] : in_quarantine)
    out.problems.push_back("unknown message in a quarantine packet (" + std::to_string(bytes.size()) + " bytes)");
  return out;
}

// Before the first group: what a recovery does, by the files it touches
// (records, leftovers, quarantine packets) and by its changes to any file.
bool recovering(const Call& c, const std::string& upper_name) {
  // Anything but opening or closing changes a file, which cataloguing does not.
  if (c.op != "open" && c.op != "close") return true;
  if (c.name2 == "O_CREAT") return true;  // a replacement packet, say
  return ombra::has_extension(upper_name, ombra::kRecordExtension) || ombra::is_leftover_name(upper_name) ||
         ombra::is_quarantine_name(upper_name);
}

std::vector<Call> read_trace(const std::string& path) {
  std::ifstream in(path);
  return parse_trace(in);
}

// Gives each call a phase from its own fields and the calls before it, so the lines must be in the
// order of the run. Before the first group a call is unpack, recovery or catalogue; after that
// reading, flush and deletion may alternate until closing begins.
std::vector<Call> parse_trace(std::istream& in) {
  std::vector<Call> calls;
  std::string line;
  // Once set, in_groups and closing stay set. The unpacking flag comes and goes: a bundle, the
  // unpack record or an unnamed file sets it, and closing a bundle or opening "." clears it.
  bool in_groups = false, closing = false, unpacking = false;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Call c;
    // Fields are split at blanks; a line without a fourth field leaves name2 empty.
    s >> c.number >> c.op >> c.name >> c.name2;
    const std::string u = upper(c.name);
    // Needs in_groups, because a rename before the first group belongs to the recovery or the
    // unpacking.
    if (in_groups && (c.op == "rename" || c.op == "link") && ombra::is_merged_name(u)) closing = true;
    if (closing) {
      c.phase = "closing";
    } else if (!in_groups && (c.name == kUnnamed || c.name == ombra::kUnpackRecordName || is_bundle_name(u) ||
                              (unpacking && !(c.op == "open" && c.name == ".")))) {
      // A batch of bundles ends as its bundles are closed.
      unpacking = !(c.op == "close" && is_bundle_name(u));
      c.phase = "unpack";
    } else if (!in_groups) {
      unpacking = false;
      // The first group starts when a merged packet is created; that call itself already counts as
      // reading.
      in_groups = c.op == "open" && ombra::is_merged_name(u) && c.name2 == "O_CREAT";
      c.phase = in_groups ? "reading" : recovering(c, u) ? "recovery" : "catalogue";
    } else if (c.op == "unlink" && ombra::is_consumed_name(u)) {
      c.phase = "deletion";
    } else if (c.op == "write" || c.op == "fsync" || c.op == "fdatasync" || c.op == "ftruncate" ||
               (c.op == "close" && (ombra::is_merged_name(u) || ombra::is_quarantine_name(u))) ||
               (c.op == "link" && c.name == kUnnamed)) {
      c.phase = "flush";
    } else {
      c.phase = "reading";
    }
    calls.push_back(c);
  }
  return calls;
}

std::vector<Call> trace_run(const Corpus& corpus, testlib::RunResult* result, Survey* after,
                            const std::vector<std::string>& faults) {
  testlib::TempDir dir, scratch;
  write_corpus(corpus, dir);
  // Kept outside dir, where the survey would report it as an unexpected file.
  const std::string trace = scratch.file("trace");
  std::vector<std::string> settings(faults);
  // Makes the settings non-empty even without faults, so run_tool always loads the fault library
  // here.
  settings.push_back("OMBRA_FAULT_TRACE=" + trace);
  *result = run_tool(dir.path(), settings, corpus.args);
  *after = survey(corpus, dir);
  return read_trace(trace);
}

// Shares the wanted points among the phases by their number of calls, with at least per_phase for
// each phase that has that many. The result can therefore be longer than wanted.
std::vector<long> spread_points(const std::vector<Call>& calls, size_t wanted, size_t per_phase) {
  std::map<std::string, std::vector<long>> by_phase;
  for (const auto& c : calls) by_phase[c.phase].push_back(c.number);
  std::vector<long> points;
  const size_t total = std::max<size_t>(1, calls.size());
  for (const auto& [phase, numbers] : by_phase) {
    const size_t n = numbers.size();
    // Rounded to the nearest: with 20 wanted, 200 calls in all and 50 in this phase, (1000 + 100)
    // / 200 gives 5.
    const size_t share = std::min(n, std::max(per_phase, (wanted * n + total / 2) / total));
    // Takes the middle of each of share equal stretches: 5 of 50 calls gives indexes 5, 15, 25, 35
    // and 45. As share is at most n, the index stays below n.
    for (size_t k = 0; k < share; ++k) points.push_back(numbers[(2 * k + 1) * n / (2 * share)]);
    if (share >= 2) points.push_back(numbers.back());  // the end of a phase is a boundary worth a kill
  }
  std::sort(points.begin(), points.end());
  // The last call of a phase can be picked twice, as when both calls of a phase of 2 are taken.
  // Removing repeats needs the sorted order.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

testlib::RunResult run_tool(const std::string& dir, const std::vector<std::string>& faults,
                            const std::vector<std::string>& args) {
  std::vector<std::string> env;
  // Without faults the tool runs without the preloaded library.
  if (!faults.empty()) {
    env.push_back(std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB);
    // Under the sanitizers the preloaded library comes ahead of their runtime.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    env.insert(env.end(), faults.begin(), faults.end());
  }
  return testlib::run_program(OMBRA_BINARY, args, dir, env);
}

// Looks only at the last two bytes, which are zero in a terminated packet; a file shorter than
// that, even an empty one, counts as unterminated. Returns how many were set back by an hour.
size_t age_unterminated_packets(const testlib::TempDir& dir) {
  size_t n = 0;
  for (const std::string& name : dir.list()) {
    if (!ends_with(upper(name), ".PKT")) continue;
    const std::string data = dir.read(name);
    if (data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) continue;
    dir.set_mtime(name, static_cast<int64_t>(time(nullptr)) - 3600);
    ++n;
  }
  return n;
}

void copy_dir(const testlib::TempDir& from, const testlib::TempDir& to) {
  for (const std::string& name : from.list()) {
    struct stat st {};
    stat(from.file(name).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      // The run's state directory, with its mode: the records in it.
      mkdir(to.file(name).c_str(), st.st_mode & 07777);
      // The umask may have taken bits from the mode given to mkdir.
      chmod(to.file(name).c_str(), st.st_mode & 07777);
      // Goes one level deep: the entries are read as files.
      for (const auto& e : std::filesystem::directory_iterator(from.file(name))) {
        const std::string inner = name + "/" + e.path().filename().string();
        to.write(inner, from.read(inner));
      }
      continue;
    }
    to.write(name, from.read(name));
    // Carries over whole seconds only, and has to come after the write.
    to.set_mtime(name, st.st_mtim.tv_sec);
  }
}

// Calls work once for each index below n, from up to six threads at a time and in no fixed order,
// and returns when all are done. The work must therefore guard whatever its calls share.
void parallel_for(size_t n, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  const size_t workers = std::min<size_t>(n, 6);
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      // The atomic increment hands each index to one thread. Each worker takes one number too many
      // before it stops: with n = 3 and three workers the counter ends at 6.
      for (size_t i; (i = next++) < n;) work(i);
    });
  for (auto& t : threads) t.join();
}

BackgroundRun::BackgroundRun(const std::string& dir, const std::vector<std::string>& extra_env,
                             const std::string& console, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  // The caller's time zone is left out, so that TZ=UTC below is the only one copied from here.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  env.emplace_back("TZ=UTC");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Under the sanitizers a preloaded fault library comes ahead of their runtime.
  env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not grow or change from here on. The
  // arrays are built before the fork because the child of a process with several threads must not
  // allocate memory.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{OMBRA_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  {
    // Only the fork is done under the lock; parent and child each release their own copy on
    // leaving the block.
    std::lock_guard<std::mutex> writes_done(testlib::fork_guard());
    pid_ = fork();
  }
  if (pid_ == 0) {
    setsid();
    // Opened before the chdir, so a relative console path is taken from the test's directory, not
    // from dir.
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    // The parent sees a failed start as exit code 127. Using _exit keeps the child from flushing
    // output buffers copied from the test.
    if (out < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0u, 0);  // nothing the test's other threads opened
    // Returns only on failure. It comes after the chdir, so a relative OMBRA_BINARY would be
    // looked up from dir.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

BackgroundRun::~BackgroundRun() {
  // After a failed fork pid_ is -1, and kill would then signal every process it may reach. A
  // reaped pid may already belong to another process.
  if (pid_ > 0 && !reaped_) {
    // SIGKILL also ends a run that is stopped, so the wait that follows returns.
    kill(pid_, SIGKILL);
    wait_for(0);
  }
}

// Blocks until the run stops or ends. False means that it ended and was reaped, so resume_and_wait
// must not follow.
bool BackgroundRun::wait_stopped() {
  int status = wait_for(WUNTRACED);
  return WIFSTOPPED(status);
}

// Gives the exit code, or -1 when a signal ended the run.
int BackgroundRun::resume_and_wait() {
  kill(pid_, SIGCONT);
  int status = wait_for(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Meant for a run that isn't held: a stopped one would keep this waiting forever.
int BackgroundRun::wait_exit() {
  int status = wait_for(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int BackgroundRun::wait_for(int flags) {
  int status = 0;
  while (waitpid(pid_, &status, flags) < 0 && errno == EINTR) {
  }
  // A stop leaves the process to be waited for again; only its end sets reaped_, which the
  // destructor relies on.
  if (!(flags & WUNTRACED) || !WIFSTOPPED(status)) reaped_ = true;
  return status;
}

// Appends its messages to all in the order of the calls, so a caller can tell by position which
// packet they came from. The number in the subject keeps them apart, as their text is the same.
std::string packet_of(const std::string& tag, int count, std::vector<std::string>* all) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i)
    messages.push_back(testlib::echo_message("TEST", tag + "-" + std::to_string(i), "01 Jan 99  10:00:00",
                                             "text of " + tag + "\r"));
  all->insert(all->end(), messages.begin(), messages.end());
  return testlib::make_packet({}, messages);
}

// Repeated messages stay in the list, so comparing it with a sorted list of expected ones shows
// both losses and repeats. Names are matched in upper case only, unlike in survey.
std::vector<std::string> sorted_messages(const testlib::TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& name : dir.list()) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".PKT") continue;
    testlib::ParsedPacket p;
    std::string error;
    EXPECT_TRUE(testlib::parse_packet(dir.read(name), &p, &error)) << name << ": " << error;
    for (const auto& m : p.messages) out.push_back(m.bytes);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace crash
