// Kills the tool at counted calls spread over every phase of a run, runs it
// again to completion and checks that no message was lost.
//
// OMBRA_CRASH_LONG=1 tries every call of several spools instead of a sample
// (see long_crash_test.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "corpus.h"
#include "fat_mount.h"
#include "packets.h"
#include "text.h"

namespace {

using crash::Corpus;
using testlib::TempDir;

bool long_run() {
  const char* v = std::getenv("OMBRA_CRASH_LONG");
  return v && *v && *v != '0';
}

// The counted calls of an undisturbed run of the spool, which must itself
// lose nothing.
std::vector<crash::Call> trace_of(const Corpus& corpus, const std::vector<std::string>& faults = {}) {
  testlib::RunResult r;
  crash::Survey s;
  auto calls = crash::trace_run(corpus, &r, &s, faults);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  return calls;
}

std::string by_phase(const std::map<std::string, size_t>& counts) {
  std::string s;
  for (const auto& [phase, n] : counts) s += (s.empty() ? "" : ", ") + phase + " " + std::to_string(n);
  return s;
}

size_t count_calls(const std::vector<crash::Call>& calls, const std::string& op, const std::string& name) {
  size_t n = 0;
  for (const auto& c : calls) n += c.op == op && c.name == name;
  return n;
}

// How the machine fails, beyond the kill itself.
struct Setting {
  std::vector<std::string> killed;  // fault settings of the killed run
  std::vector<std::string> after;   // and of the runs after it
  bool cut_quarantine_allowed = false;
  // A copy that stands in for a rename and that a kill cut short may stay
  // under the new name, too short to hold a message (its original is whole).
  bool cut_copies_allowed = false;
  // What a remote planted in the inbound before the run: files that must
  // stay as they are. Empty: nothing.
  std::function<std::vector<std::string>(const TempDir&)> plant = {};
  // The records are kept outside the inbound, with --state.
  bool named_state = false;
  // The inbound is a FAT file system through FUSE (fusefat).
  bool fat = false;
};

const Setting kPlainKill{};
const Setting kPowerLoss{{"OMBRA_FAULT_POWER_LOSS=1"}, {}};
const Setting kPowerLossUnordered = [] {
  Setting s;
  s.killed = {"OMBRA_FAULT_POWER_LOSS=3"};
  return s;
}();
const Setting kPowerLossKeepingData{{"OMBRA_FAULT_POWER_LOSS=2"}, {}};
const Setting kNoNoReplace{{"OMBRA_FAULT_NO_RENAMEAT2=1"}, {"OMBRA_FAULT_NO_RENAMEAT2=1"}};
const Setting kNoUnnamedFiles{{"OMBRA_FAULT_NO_TMPFILE=1"}, {"OMBRA_FAULT_NO_TMPFILE=1"}, true};
// No rename that cannot replace, no links, no unnamed files: names move by
// plain renames and copies.
const std::vector<std::string> kFatThroughFuse{"OMBRA_FAULT_NO_RENAMEAT2=1", "OMBRA_FAULT_LINK_ERRNO=EPERM",
                                               "OMBRA_FAULT_NO_TMPFILE=1"};
const Setting kNoSafeRenames{kFatThroughFuse, kFatThroughFuse, true, true};
const Setting kNoThreads{{"OMBRA_FAULT_NO_THREADS=1"}, {"OMBRA_FAULT_NO_THREADS=1"}};

// Files under the names of the run's own: another program's file for every
// group's record, a forged unpack record, and a file as ombra.d.
std::vector<std::string> plant_records(const TempDir& dir) {
  std::vector<std::string> planted{"ombra.d", "ombra-unpack.jnl"};
  dir.write("ombra.d", "a file a remote sent\n");
  dir.write("ombra-unpack.jnl", "Ombra unpack record 2\nbundle 5 ../x\nbytes 1 0\nnamed 0\npacket 6 /tmp/x\nend\n");
  for (const std::string& name : dir.list()) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".PKT") != 0) continue;
    const std::string record = name.substr(0, name.size() - 4) + ".jnl";
    dir.write(record, "journal of another program\n");
    planted.push_back(record);
  }
  return planted;
}

Setting planted_setting() {
  Setting s;
  s.plant = plant_records;
  return s;
}
const Setting kPlanted = planted_setting();

Setting named_state_setting() {
  Setting s;
  s.named_state = true;
  return s;
}
const Setting kNamedState = named_state_setting();

// Every other packet under a second name of the working extension, which
// goes with it, and under a name of another extension, which stays.
std::vector<std::string> link_packets(const TempDir& dir) {
  std::vector<std::string> others;
  size_t n = 0;
  for (const std::string& name : dir.list()) {
    if (name.size() != 12 || testlib::upper(name).compare(8, 4, ".PKT") != 0 || n++ % 2) continue;
    const std::string twin = "L" + name.substr(1), other = name.substr(0, 8) + ".TXT";
    EXPECT_EQ(::link(dir.file(name).c_str(), dir.file(twin).c_str()), 0) << twin;
    EXPECT_EQ(::link(dir.file(name).c_str(), dir.file(other).c_str()), 0) << other;
    others.push_back(other);
  }
  return others;
}

Setting hard_links_setting() {
  Setting s;
  s.plant = link_packets;
  return s;
}
const Setting kHardLinks = hard_links_setting();

Setting fat_setting() {
  Setting s;
  s.fat = true;
  s.cut_quarantine_allowed = true;  // no unnamed files there
  s.cut_copies_allowed = true;      // names move by copies
  return s;
}
const Setting kFat = fat_setting();

// Why a FAT file system cannot be mounted through FUSE here; empty when it can.
std::string fat_unavailable() {
  TempDir dir;
  testlib::FatMount fat;
  return fat.mount(dir.path(), 1);
}

struct Case {
  const Corpus* corpus = nullptr;
  long point = 0;
  const Setting* setting = nullptr;
  std::string phase;
};

struct Outcome {
  bool killed = false;
  int exit_code = -1;  // of the completing run
  std::string err;
  crash::Survey survey;
  size_t cut_copies = 0;
};

// Packets of no more than 60 bytes: what a copy cut short right after it
// was created leaves. They are counted and taken away.
size_t take_cut_copies(const TempDir& dir) {
  size_t n = 0;
  for (const std::string& name : dir.list()) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".PKT") != 0 || dir.read(name).size() > 60) continue;
    std::remove(dir.file(name).c_str());
    ++n;
  }
  return n;
}

Outcome crash_and_complete(const Case& c) {
  Outcome o;
  TempDir dir, state;
  testlib::FatMount fat;  // unmounted before the directory goes
  if (c.setting->fat) {
    const std::string why = fat.mount(dir.path());
    EXPECT_TRUE(why.empty()) << why;
  }
  crash::write_corpus(*c.corpus, dir);
  std::vector<std::string> planted, planted_bytes;
  if (c.setting->plant) planted = c.setting->plant(dir);
  for (const std::string& name : planted) planted_bytes.push_back(dir.read(name));
  std::vector<std::string> args;
  if (c.setting->named_state) args.push_back("--state=" + state.path());
  std::vector<std::string> faults(c.setting->killed);
  faults.push_back("OMBRA_FAULT_KILL_AT=" + std::to_string(c.point));
  o.killed = crash::run_tool(dir.path(), faults, args).signal == SIGKILL;
  auto done = crash::run_tool(dir.path(), c.setting->after, args);
  o.exit_code = done.exit_code;
  o.err = done.err;
  for (size_t i = 0; i < planted.size(); ++i) {
    if (dir.read(planted[i]) != planted_bytes[i]) o.err += "\nthe planted " + planted[i] + " was touched";
    EXPECT_EQ(dir.read(planted[i]), planted_bytes[i]) << planted[i] << " after a kill at " << c.point;
    std::remove(dir.file(planted[i]).c_str());
  }
  if (c.setting->named_state) {
    EXPECT_TRUE(std::filesystem::is_empty(state.path())) << "records left after a kill at " << c.point;
  }
  if (c.setting->cut_copies_allowed) o.cut_copies = take_cut_copies(dir);
  o.survey = crash::survey(*c.corpus, dir, false, c.setting->cut_quarantine_allowed);
  return o;
}

// Runs every case, expects each to lose nothing and prints the figures.
void run_cases(const std::string& title, const std::vector<Case>& cases) {
  std::vector<Outcome> outcomes(cases.size());
  crash::parallel_for(cases.size(), [&](size_t i) { outcomes[i] = crash_and_complete(cases[i]); });
  size_t killed = 0, with_duplicates = 0, duplicated = 0, copies = 0, cut_quarantine = 0, cut_copies = 0;
  std::map<std::string, size_t> per_phase;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    killed += o.killed;
    ++per_phase[c.phase];
    if (o.survey.duplicated_messages) ++with_duplicates;
    duplicated += o.survey.duplicated_messages;
    copies += o.survey.extra_copies;
    cut_quarantine += o.survey.unterminated_quarantine;
    cut_copies += o.cut_copies;
    EXPECT_TRUE(o.killed) << "kill point " << c.point << " was never reached";
    EXPECT_EQ(o.exit_code, 0) << "after a kill at " << c.point << ":\n" << o.err;
    EXPECT_TRUE(o.survey.problems.empty())
        << "kill at " << c.point << " (" << c.phase << "):\n"
        << o.survey.summary();
    EXPECT_EQ(o.survey.duplicated_messages, 0u) << "kill at " << c.point << " (" << c.phase << ")";
  }
  std::cout << title << ": " << cases.size() << " kill points (" << by_phase(per_phase) << "), " << killed
            << " killed; " << with_duplicates << " ended with duplicates: " << duplicated << " messages, " << copies
            << " extra copies; " << cut_quarantine << " quarantine packets left cut short";
  if (cut_copies) std::cout << "; " << cut_copies << " empty copies left by a kill in a copy";
  std::cout << "\n";
}

std::vector<Case> cases_for(const Corpus& corpus, const std::vector<crash::Call>& calls, size_t wanted,
                            const Setting& setting) {
  std::vector<long> points;
  if (long_run()) {
    for (const auto& c : calls) points.push_back(c.number);
  } else {
    points = crash::spread_points(calls, wanted);
  }
  std::vector<Case> cases;
  for (long p : points) cases.push_back({&corpus, p, &setting, calls[static_cast<size_t>(p - 1)].phase});
  return cases;
}

TEST(Crash, KilledRunThenCompleteRunLosesNothing) {
  std::vector<Corpus> corpora;
  for (uint32_t seed : long_run() ? std::vector<uint32_t>{1, 2, 3} : std::vector<uint32_t>{1})
    corpora.push_back(crash::make_corpus(seed));
  std::vector<Case> cases;
  for (const Corpus& corpus : corpora) {
    auto calls = trace_of(corpus);
    ASSERT_GT(calls.size(), 100u);
    ASSERT_GT(count_calls(calls, "link", crash::kUnnamed), 0u) << "quarantine packets were not named once whole";
    std::cout << "counted calls of one run: " << calls.size() << "\n";
    auto more = cases_for(corpus, calls, 36, kPlainKill);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  run_cases("kill", cases);
}

// A power failure also takes what was written but not yet synced.
TEST(Crash, PowerLossThenCompleteRunLosesNothing) {
  const Corpus corpus = crash::make_corpus(4);
  auto calls = trace_of(corpus);
  run_cases("power loss", cases_for(corpus, calls, 16, kPowerLoss));
}

// A group of many sources syncs its BASE.new as it starts, beside its
// record's first sync; a second, small group is read while the first one
// ends. Killed, or with the power failing, at calls spread over the run and
// at each call around that early sync.
TEST(Crash, LargeGroupLosesNothing) {
  Corpus corpus;
  for (int p = 0; p < 300; ++p) {
    testlib::HeaderSpec h;
    if (p % 10 == 9) h.orig_node = 7;  // 30 packets of a second group
    const std::string id = "id " + std::to_string(p) + "\r";
    corpus.kept.push_back(testlib::echo_message("ALPHA", "Topic", "01 Jan 99  10:00:00", id));
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", 0x20000 + p);
    corpus.files.push_back({name, testlib::make_packet(h, {corpus.kept.back()}), 1700000000 + p});
  }
  auto calls = trace_of(corpus);
  long early = 0;  // the first sync of the first BASE.new
  for (const auto& c : calls)
    if (c.op == "fsync" && testlib::ends_with(c.name, ".new")) {
      early = c.number;
      break;
    }
  ASSERT_GT(early, 0);
  std::vector<Case> cases;
  for (const Setting* setting : {&kPlainKill, &kPowerLoss, &kPowerLossKeepingData, &kPowerLossUnordered}) {
    std::vector<long> points = crash::spread_points(calls, long_run() ? 120 : 12);
    for (long p = std::max(1L, early - 3); p <= std::min<long>(early + 3, static_cast<long>(calls.size())); ++p)
      points.push_back(p);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (long p : points) cases.push_back({&corpus, p, setting, calls[static_cast<size_t>(p - 1)].phase});
  }
  run_cases("a large group", cases);
}

// Without quarantined messages every group ends in the background while
// the next one is read: killed, or with the power failing (written bytes
// lost or kept, the directory written back in order or not), anywhere in
// that overlap.
TEST(Crash, GroupsEndingInTheBackgroundLoseNothing) {
  const Corpus corpus = crash::make_corpus(20, 24, false);
  auto calls = trace_of(corpus);
  ASSERT_EQ(count_calls(calls, "link", crash::kUnnamed), 0u) << "a quarantine packet was made";
  std::vector<Case> cases;
  for (const Setting* setting : {&kPlainKill, &kPowerLoss, &kPowerLossKeepingData, &kPowerLossUnordered}) {
    auto more = cases_for(corpus, calls, 12, *setting);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  run_cases("groups ending in the background", cases);
}

// Where the file system writes a directory's changes back in any order, the
// deletion of a source may reach the disk while the entry of the packet
// that holds its messages does not, unless the directory was synced between.
TEST(Crash, PowerLossOnAnUnorderedDirectoryLosesNothing) {
  const Corpus corpus = crash::make_corpus(6);
  auto calls = trace_of(corpus);
  run_cases("power loss, unordered directory", cases_for(corpus, calls, 16, kPowerLossUnordered));
}

// Where the file system refuses RENAME_NOREPLACE, names move by a link and
// an unlink: a kill between the two leaves the file under both names.
TEST(Crash, KilledRunWithoutNoReplaceRenamesLosesNothing) {
  const Corpus corpus = crash::make_corpus(8);
  auto calls = trace_of(corpus, kNoNoReplace.killed);
  size_t links = 0;
  for (const auto& c : calls) links += c.op == "link";
  ASSERT_GT(links, 0u) << "names were not moved by links";
  run_cases("kill, renames by link", cases_for(corpus, calls, 16, kNoNoReplace));
}

// Where the file system cannot make unnamed files, a quarantine packet has
// its name from the start, and a kill may leave it cut short; still nothing
// is lost.
TEST(Crash, KilledRunWithoutUnnamedFilesLosesNothing) {
  const Corpus corpus = crash::make_corpus(9);
  auto calls = trace_of(corpus, kNoUnnamedFiles.killed);
  ASSERT_EQ(count_calls(calls, "link", crash::kUnnamed), 0u);
  run_cases("kill, no unnamed files", cases_for(corpus, calls, 16, kNoUnnamedFiles));
}

// Where the file system refuses safe renames and links, a kill may come in
// the middle of a copy that stands in for a rename.
TEST(Crash, KilledRunWithoutSafeRenamesLosesNothing) {
  const Corpus corpus = crash::make_corpus(14);
  auto calls = trace_of(corpus, kNoSafeRenames.killed);
  ASSERT_EQ(count_calls(calls, "link", crash::kUnnamed), 0u);
  run_cases("kill, renames by plain renames and copies", cases_for(corpus, calls, 24, kNoSafeRenames));
}

// With no thread to be had, everything happens on the run's own thread.
TEST(Crash, KilledRunWithoutThreadsLosesNothing) {
  const Corpus corpus = crash::make_corpus(15, 40);
  auto calls = trace_of(corpus, kNoThreads.killed);
  run_cases("kill, no threads", cases_for(corpus, calls, 16, kNoThreads));
}

// Records, and a file as ombra.d, planted in the inbound: never read, never
// touched, and exactly once holds with the records in ombra.d.1.
TEST(Crash, KilledRunWithPlantedRecordsLosesNothing) {
  const Corpus corpus = crash::make_corpus(16);
  auto calls = trace_of(corpus);
  run_cases("kill, records and ombra.d planted in the inbound", cases_for(corpus, calls, 16, kPlanted));
}

// The records outside the inbound, in the state directory --state names.
TEST(Crash, KilledRunWithNamedStateLosesNothing) {
  const Corpus corpus = crash::make_corpus(17);
  TempDir state;
  Corpus traced = corpus;  // its calls with the records elsewhere
  traced.args.push_back("--state=" + state.path());
  auto calls = trace_of(traced);
  run_cases("kill, records in --state=DIR", cases_for(corpus, calls, 16, kNamedState));
}

// Packets under two names of the working extension and one of another: one
// file each, merged once; the second name goes with it, the other stays.
TEST(Crash, KilledRunWithHardLinkedPacketsLosesNothing) {
  const Corpus corpus = crash::make_corpus(18);
  auto calls = trace_of(corpus);
  run_cases("kill, packets under two names", cases_for(corpus, calls, 16, kHardLinks));
}

// The inbound on FAT through FUSE (a USB disk mounted with fusefat), where a
// rename resets a file's times and links and safe renames are refused.
TEST(Crash, KilledRunOnFatThroughFuseLosesNothing) {
  if (const std::string why = fat_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Corpus corpus = crash::make_corpus(19);
  auto calls = trace_of(corpus, kFatThroughFuse);  // the calls a run makes there
  run_cases("kill, FAT through FUSE", cases_for(corpus, calls, 12, kFat));
}

// A recovery's cut back or removal of BASE.new or of a quarantine packet.
bool cuts_a_packet(const crash::Call& c) {
  if (c.op != "ftruncate" && c.op != "unlink") return false;
  const std::string u = testlib::upper(c.name);
  const size_t n = u.size();
  const bool quarantine = testlib::ends_with(u, ".BAD") ||
                          (n > 4 && u.compare(n - 4, 2, ".B") == 0 && std::isdigit(static_cast<unsigned char>(u[n - 2])) &&
                           std::isdigit(static_cast<unsigned char>(u[n - 1])));
  return quarantine || testlib::ends_with(u, ".NEW");
}

// The run that recovers the leftovers of a killed run is killed in turn: at
// every call of its recovery (cutting packets back, replacing sources partly
// merged, dropping the record), plainly and with a power loss, and at calls
// spread over its other phases.
TEST(Crash, KilledRecoveryRunLosesNothing) {
  const Corpus corpus = crash::make_corpus(5);
  const auto calls = trace_of(corpus);
  std::vector<long> firsts = long_run() ? crash::spread_points(calls, 24) : crash::spread_points(calls, 1, 1);
  // And right before each group's closing entry in its record: the record
  // counts none of the messages that BASE.new and its quarantine packet
  // already hold, and recovery takes both back.
  for (size_t i = 1; i < calls.size(); ++i)
    if (calls[i].op == "write" && testlib::ends_with(testlib::upper(calls[i].name), ".JNL") &&
        calls[i - 1].op == "close" && testlib::ends_with(testlib::upper(calls[i - 1].name), ".NEW"))
      firsts.push_back(calls[i].number);
  std::sort(firsts.begin(), firsts.end());
  firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
  struct Pair {
    long first = 0, second = 0;
    bool power_loss = false;  // at the second kill
    std::string phase;        // of the second kill
    bool killed = false, second_killed = false;
    size_t waited = 0;  // leftovers cut short that waited as packets being written
    int exit_code = -1;
    crash::Survey survey;
  };
  // The second kill points come from a trace of the recovery of each first.
  std::vector<std::vector<crash::Call>> recoveries(firsts.size());
  crash::parallel_for(firsts.size(), [&](size_t i) {
    // Each kill starts from a spool of its own, written afresh.
    TempDir traced, scratch;
    crash::write_corpus(corpus, traced);
    crash::run_tool(traced.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(firsts[i])});
    crash::run_tool(traced.path(), {"OMBRA_FAULT_TRACE=" + scratch.file("trace")});
    recoveries[i] = crash::read_trace(scratch.file("trace"));
  });
  // The recoveries with the most work of their own are killed at every call
  // of it (a sample in the short run), the others at calls spread over it.
  auto recovery_calls = [](const std::vector<crash::Call>& trace) {
    std::vector<crash::Call> out;
    for (const crash::Call& c : trace)
      if (c.phase == "recovery") out.push_back(c);
    return out;
  };
  std::vector<size_t> busiest(firsts.size());
  for (size_t i = 0; i < busiest.size(); ++i) busiest[i] = i;
  std::stable_sort(busiest.begin(), busiest.end(), [&](size_t a, size_t b) {
    return recovery_calls(recoveries[a]).size() > recovery_calls(recoveries[b]).size();
  });
  busiest.resize(std::min<size_t>(busiest.size(), long_run() ? 4 : 1));
  std::vector<std::vector<Pair>> results(firsts.size());
  for (size_t i = 0; i < firsts.size(); ++i) {
    const auto& recovery = recoveries[i];
    const auto own = recovery_calls(recovery);
    const bool every = std::find(busiest.begin(), busiest.end(), i) != busiest.end();
    std::vector<std::pair<long, bool>> seconds;
    for (long second : long_run() ? crash::spread_points(recovery, 12) : crash::spread_points(recovery, 1, 1))
      seconds.emplace_back(second, false);
    std::vector<long> mine;
    if (every && long_run()) {
      for (const crash::Call& c : own) mine.push_back(c.number);
    } else if (every || long_run()) {
      mine = crash::spread_points(own, every ? 8 : 2);
    }
    for (long second : mine)
      for (bool power_loss : {false, true}) seconds.emplace_back(second, power_loss);
    // Every recovery is killed as it cuts a packet back or removes it: the
    // order of those steps decides what the record still matches.
    for (const crash::Call& c : own)
      if (cuts_a_packet(c)) seconds.emplace_back(c.number, false);
    std::sort(seconds.begin(), seconds.end());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    for (const auto& [second, power_loss] : seconds) {
      Pair p;
      p.first = firsts[i];
      p.second = second;
      p.power_loss = power_loss;
      p.phase = recovery[static_cast<size_t>(second - 1)].phase + (power_loss ? " (power loss)" : "");
      results[i].push_back(std::move(p));
    }
  }
  std::vector<Pair*> all;
  for (auto& list : results)
    for (Pair& p : list) all.push_back(&p);
  crash::parallel_for(all.size(), [&](size_t i) {
    Pair& p = *all[i];
    // Calls on the background threads interleave differently from run to
    // run, so a killed run leaves much the same, not always the very same,
    // work for the next: a second kill point it does not reach is tried
    // again on a fresh spool; one that no try reaches is counted.
    std::vector<std::string> second_kill{"OMBRA_FAULT_KILL_AT=" + std::to_string(p.second)};
    if (p.power_loss) second_kill.push_back("OMBRA_FAULT_POWER_LOSS=1");
    TempDir dir;
    for (int attempt = 0; attempt < 5 && !(p.killed && p.second_killed); ++attempt) {
      for (const std::string& name : dir.list()) std::remove(dir.file(name).c_str());
      crash::write_corpus(corpus, dir);
      p.killed = crash::run_tool(dir.path(), {"OMBRA_FAULT_KILL_AT=" + std::to_string(p.first)}).signal == SIGKILL;
      p.second_killed = crash::run_tool(dir.path(), second_kill).signal == SIGKILL;
    }
    p.waited = crash::age_unterminated_packets(dir);
    p.exit_code = crash::run_tool(dir.path()).exit_code;
    p.survey = crash::survey(corpus, dir);
  });
  std::string missed;
  size_t pairs = 0, unreached = 0, with_duplicates = 0, duplicated = 0, cut_quarantine = 0, waited = 0;
  std::map<std::string, size_t> per_phase;
  for (const auto& list : results) {
    for (const Pair& p : list) {
      ++pairs;
      ++per_phase[p.phase];
      unreached += p.killed && !p.second_killed;
      with_duplicates += p.survey.duplicated_messages > 0;
      duplicated += p.survey.duplicated_messages;
      cut_quarantine += p.survey.unterminated_quarantine;
      waited += p.waited;
      EXPECT_TRUE(p.killed) << p.first << " then " << p.second;
      if (p.killed && !p.second_killed)
        missed += " " + std::to_string(p.first) + " then " + std::to_string(p.second) + " (" + p.phase + ");";
      EXPECT_EQ(p.exit_code, 0) << p.first << " then " << p.second;
      EXPECT_TRUE(p.survey.problems.empty())
          << "kill at " << p.first << ", then at " << p.second << " (" << p.phase << "):\n" << p.survey.summary();
      EXPECT_EQ(p.survey.duplicated_messages, 0u)
          << "kill at " << p.first << ", then at " << p.second << " (" << p.phase << ")";
    }
  }
  // One in a hundred, and one of a short run's few.
  EXPECT_LE(unreached * 100, std::max<size_t>(pairs, 100)) << unreached << " second kill points not reached:" << missed;
  std::cout << "double kill: " << pairs << " pairs of kill points (second kill in " << by_phase(per_phase) << "), "
            << pairs - unreached << " second kills reached; "
            << with_duplicates << " ended with duplicates: " << duplicated << " messages; " << cut_quarantine
            << " quarantine packets left cut short; " << waited << " recovered packets cut short waited ten minutes\n";
}

}  // namespace

namespace {

// A group's record is synced for the first time on one background thread
// while the inbound, BASE.new's entry in it, is synced on another, and the
// first load is read and written meanwhile. Where the device is slow with
// the record's first sync, the power fails right before it, with what was
// written on the disk (as the kernel's write-back puts it there): BASE.new
// holding that load must not be left without a record that counts it for
// nothing, or it is merged again beside its sources.
TEST(Crash, PowerLossBeforeTheRecordsFirstSyncRepeatsNothing) {
  const Corpus corpus = crash::make_corpus(1);
  const std::vector<std::string> slow{"OMBRA_FAULT_SLOW_SYNC=.jnl:1000"};
  testlib::RunResult traced_run;
  crash::Survey whole;
  const auto calls = crash::trace_run(corpus, &traced_run, &whole, slow);
  ASSERT_EQ(traced_run.exit_code, 0) << traced_run.err;
  // Right before the record's first sync, and before the sync of the state
  // directory that holds its entry.
  long record_sync = -1, state_sync = -1;
  for (const crash::Call& c : calls) {
    if (c.op != "fsync" && c.op != "fdatasync") continue;
    const bool record = testlib::ends_with(testlib::upper(c.name), ".JNL");
    if (record_sync < 0 && record) record_sync = c.number;
    if (record_sync > 0 && state_sync < 0 && !record && c.name != "." && !testlib::ends_with(testlib::upper(c.name), ".NEW"))
      state_sync = c.number;
  }
  ASSERT_GT(record_sync, 0);
  ASSERT_GT(state_sync, 0);
  for (const auto& [kill_at, mode] : {std::pair{record_sync, "1"}, {record_sync, "2"}, {record_sync, "3"},
                                      {state_sync, "1"}, {state_sync, "2"}, {state_sync, "3"}}) {
    SCOPED_TRACE("kill at " + std::to_string(kill_at) + ", power loss " + mode);
    TempDir dir;
    crash::write_corpus(corpus, dir);
    std::vector<std::string> faults = slow;
    faults.push_back("OMBRA_FAULT_KILL_AT=" + std::to_string(kill_at));
    faults.push_back(std::string("OMBRA_FAULT_POWER_LOSS=") + mode);
    ASSERT_EQ(crash::run_tool(dir.path(), faults).signal, SIGKILL);
    crash::age_unterminated_packets(dir);
    const auto next = crash::run_tool(dir.path());
    EXPECT_EQ(next.exit_code, 0) << next.err;
    const crash::Survey later = crash::survey(corpus, dir);
    EXPECT_TRUE(later.problems.empty()) << later.summary();
    EXPECT_EQ(later.duplicated_messages, 0u) << next.err;
  }
}

}  // namespace
