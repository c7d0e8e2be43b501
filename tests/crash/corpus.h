#pragma once
// A deterministic spool of packets for the durability tests, the check that
// nothing of it was lost, and the runs of the tool with the fault library.
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "files.h"

namespace crash {

struct CorpusFile {
  std::string name;
  std::string data;
  int64_t mtime = 0;
};

/// What a spool holds and what a completed run must make of it.
struct Corpus {
  std::vector<CorpusFile> files;  // packets and AREAS.BBS
  std::vector<std::string> kept;         // messages that must reach a packet
  std::vector<std::string> quarantined;  // messages that must reach a quarantine packet
  std::vector<std::string> dropped;      // echomail of an unlisted area
  std::vector<std::string> args;         // the tool's arguments for every run of the spool
};

/// A few header groups over `packets` packets; group 0 holds more messages
/// than one load takes, so it is written in several loads. Some messages
/// are dropped by AREAS.BBS, some quarantined (none without `quarantined`:
/// the groups then end with BASE.new's sync alone).
Corpus make_corpus(uint32_t seed, int packets = 24, bool quarantined = true);

/// make_corpus's spool of `packets` packets with most of them received in
/// ARCmail bundles of `per_bundle` packets each, for runs with --unpack.
Corpus make_bundled_corpus(uint32_t seed, int per_bundle = 4, int packets = 24);

/// The fault library's setting that makes the inbound's file system one
/// whose sync of the whole the tool trusts (ext4), or one it does not
/// (FUSE), so that it syncs each packet instead; a run takes either way
/// whatever file system the tests' directories are on.
inline const std::string kTrustedFileSystem = "OMBRA_FAULT_FS_TYPE=ef53";
inline const std::string kUntrustedFileSystem = "OMBRA_FAULT_FS_TYPE=65735546";

void write_corpus(const Corpus& corpus, const testlib::TempDir& dir);

/// What a directory holds after a run, measured against the corpus.
struct Survey {
  std::vector<std::string> problems;  // lost or unknown messages, leftovers, malformed packets
  size_t duplicated_messages = 0;     // messages present more than once
  size_t extra_copies = 0;            // copies beyond the first, over all messages
  size_t unterminated_quarantine = 0;  // quarantine packets a crash cut short (where allowed)
  std::string summary() const;
};

/// Checks every packet and quarantine packet of `dir`; each must be whole.
/// With `unfinished`, the directory is one that a further run is still to
/// take in (as after a failed write): sources not merged yet may hold every
/// kind of message, and a BASE.new of more than 60 bytes is a packet like
/// the others. With `cut_quarantine_allowed` (for a file system where a
/// quarantine packet has its name from the start, so that a crash can cut
/// it short, and no run touches it again), such a packet is counted instead
/// and its whole messages count as present.
Survey survey(const Corpus& corpus, const testlib::TempDir& dir, bool unfinished = false,
              bool cut_quarantine_allowed = false);

/// One counted call of a traced run.
struct Call {
  long number = 0;
  std::string op, name, name2;
  std::string phase;  // catalogue, recovery, unpack, reading, flush, deletion, closing
};

std::vector<Call> read_trace(const std::string& path);
/// The same, from the lines of a trace.
std::vector<Call> parse_trace(std::istream& in);

/// The name the fault library gives a file opened without a name.
inline const std::string kUnnamed = "<unnamed>";

/// Runs the tool on a fresh copy of the spool with a trace of its counted
/// calls (and the further fault settings given); `result` and `after` tell
/// how the run ended and what it left.
std::vector<Call> trace_run(const Corpus& corpus, testlib::RunResult* result, Survey* after,
                            const std::vector<std::string>& faults = {});

/// Picks about `wanted` call numbers spread over every phase of `calls`,
/// each phase getting a share after its size, and at least `per_phase`.
std::vector<long> spread_points(const std::vector<Call>& calls, size_t wanted, size_t per_phase = 2);

/// Runs the tool in `dir` with the fault library preloaded and the given
/// OMBRA_FAULT_* settings ("NAME=value"); without settings, no preload.
testlib::RunResult run_tool(const std::string& dir, const std::vector<std::string>& faults = {},
                            const std::vector<std::string>& args = {});

/// Makes every packet without its terminator look ten minutes old or more,
/// as a run started later finds it: a recovered leftover that a killed run
/// left so waits for that long as a packet still being written. Returns how
/// many there were.
size_t age_unterminated_packets(const testlib::TempDir& dir);

/// Copies every file of `from` into `to`, last-write times included.
void copy_dir(const testlib::TempDir& from, const testlib::TempDir& to);

/// Runs `work(i)` for i in [0, n) on a few threads.
void parallel_for(size_t n, const std::function<void(size_t)>& work);

/// A run of the tool started in the background in `dir`, its console in
/// the file `console`, with the extra environment given (a preloaded fault
/// library among it). Killed when the object goes, unless it ended.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& dir, const std::vector<std::string>& extra_env, const std::string& console,
                const std::vector<std::string>& args = {});
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  /// Waits until the run stops or ends; true when it stopped.
  bool wait_stopped();
  /// Lets a stopped run go on and waits for its exit code.
  int resume_and_wait();
  int wait_exit();

 private:
  int wait_for(int flags);
  int pid_ = -1;
  bool reaped_ = false;
};

/// A packet of `count` echomail messages whose subjects begin with `tag`;
/// the messages go into `all` as well.
std::string packet_of(const std::string& tag, int count, std::vector<std::string>* all);

/// The messages of every packet of `dir` (names ending in .PKT), sorted; a
/// packet that does not parse is a test failure.
std::vector<std::string> sorted_messages(const testlib::TempDir& dir);

}  // namespace crash
