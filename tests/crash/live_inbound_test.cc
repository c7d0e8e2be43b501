// A live inbound: packets that another process is still writing while the
// tool runs, another packet moved over a source's name while it is read,
// file systems that refuse safe renames and links, and no threads to be
// had. The tool runs for real, again and again; nothing may be lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>

#include "corpus.h"
#include "expect.h"
#include "packets.h"

namespace {

using testlib::TempDir;

bool ends_with_nocase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (toupper(static_cast<unsigned char>(s[s.size() - tail.size() + i])) !=
        toupper(static_cast<unsigned char>(tail[i])))
      return false;
  return true;
}

// Whether `name` is a quarantine packet's: BASE.bad, BASE.b00 to BASE.b99.
bool quarantine_name(const std::string& name) {
  if (ends_with_nocase(name, ".bad")) return true;
  const size_t n = name.size();
  return n > 4 && name[n - 4] == '.' && toupper(static_cast<unsigned char>(name[n - 3])) == 'B' &&
         isdigit(static_cast<unsigned char>(name[n - 2])) && isdigit(static_cast<unsigned char>(name[n - 1]));
}

// The messages of every packet in `dir`, with their number of copies; what
// is not a whole packet is a problem. Quarantine packets are counted in
// `quarantine_packets` when given, else they are a problem too.
std::map<std::string, size_t> messages_of(const TempDir& dir, std::vector<std::string>* problems,
                                          size_t* quarantine_packets = nullptr) {
  std::map<std::string, size_t> counts;
  for (const std::string& name : dir.list()) {
    if (name == "ombra.lck") continue;
    if (quarantine_packets && quarantine_name(name)) {
      ++*quarantine_packets;
      continue;
    }
    if (!ends_with_nocase(name, ".PKT")) {
      problems->push_back("unexpected file " + name);
      continue;
    }
    testlib::ParsedPacket p;
    std::string error;
    if (!testlib::parse_packet(dir.read(name), &p, &error)) {
      problems->push_back("malformed " + name + ": " + error);
      continue;
    }
    for (const auto& m : p.messages) ++counts[m.bytes];
  }
  return counts;
}

// How many of `written` are missing, how many are there more than once, and
// how many copies beyond the first there are.
struct Tally {
  size_t written = 0, lost = 0, duplicated = 0, extra_copies = 0;
};

Tally tally(const std::vector<std::string>& written, const std::map<std::string, size_t>& counts) {
  Tally t;
  t.written = written.size();
  for (const std::string& m : written) {
    auto it = counts.find(m);
    if (it == counts.end()) {
      ++t.lost;
    } else if (it->second > 1) {
      ++t.duplicated;
      t.extra_copies += it->second - 1;
    }
  }
  return t;
}

std::string figures(const Tally& t) {
  return std::to_string(t.written) + " messages written, " + std::to_string(t.lost) + " lost, " +
         std::to_string(t.duplicated) + " duplicated (" + std::to_string(t.extra_copies) + " extra copies)";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void nap_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// How a writer adds to the packet it is writing.
enum class Writer {
  kHeldWhole,          // holds it open, appends whole messages, the terminator last
  kHeldPieces,         // holds it open, appends 64-byte pieces
  kReopenedTerminated  // opens it for each message and keeps it terminated
};

// Writes `messages` into `path` as `how` says. Runs in a child of the test:
// everything it needs is made before the fork, and it makes system calls
// only.
[[noreturn]] void write_live(const std::string& path, Writer how, const std::string& header,
                             const std::vector<std::string>& messages) {
  static const char kTerminator[2] = {0, 0};
  auto put = [](int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
  };
  if (how == Writer::kReopenedTerminated) {
    for (const std::string& m : messages) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0) _exit(2);
      if (st.st_size < 60) {
        put(fd, header.data(), header.size());
        put(fd, kTerminator, 2);
        st.st_size = static_cast<off_t>(header.size() + 2);
      }
      // The message over the terminator, and a terminator after it, at once.
      std::string tail = m + std::string(kTerminator, 2);
      if (::pwrite(fd, tail.data(), tail.size(), st.st_size - 2) != static_cast<ssize_t>(tail.size())) _exit(2);
      ::close(fd);
      nap_ms(2);  // often enough that runs read it between two messages
    }
    _exit(0);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) _exit(2);
  put(fd, header.data(), header.size());
  for (const std::string& m : messages) {
    if (how == Writer::kHeldWhole) {
      put(fd, m.data(), m.size());
    } else {
      for (size_t at = 0; at < m.size(); at += 64) {
        put(fd, m.data() + at, std::min<size_t>(64, m.size() - at));
        nap_ms(3);
      }
    }
    nap_ms(15);
  }
  put(fd, kTerminator, 2);
  ::close(fd);
  _exit(0);
}

struct WriterCase {
  const char* what;
  Writer how;
  bool leases;  // the file system tells of writers that hold a file open
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.what; }

const WriterCase kWriters[] = {
    {"whole messages, held open", Writer::kHeldWhole, true},
    {"64-byte pieces, held open", Writer::kHeldPieces, true},
    {"whole messages, held open, no leases", Writer::kHeldWhole, false},
    {"whole messages, reopened and kept terminated", Writer::kReopenedTerminated, true},
    {"whole messages, reopened and kept terminated, no leases", Writer::kReopenedTerminated, false},
};

class LiveWriter : public ::testing::TestWithParam<WriterCase> {};

// While a writer adds to a packet, the tool runs again and again, beside
// packets of the same header group; once the writer is done, a last run
// takes what is left. Every message the writer wrote must be there.
TEST_P(LiveWriter, EveryMessageWrittenEndsInAPacket) {
  const WriterCase& c = GetParam();
  TempDir dir;
  testlib::HeaderSpec h;
  const std::string header = testlib::make_header(h);
  std::vector<std::string> written;
  for (int i = 0; i < 50; ++i)
    written.push_back(testlib::echo_message("ALPHA", "Live " + std::to_string(i), "01 Dec 26  10:00:00",
                                            "id live " + std::to_string(i) + "\r" + std::string(40 + i, 'x') + "\r"));
  // Packets that other mailers finished long ago, of the same group.
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> old{testlib::echo_message("ALPHA", "Old " + std::to_string(i), "01 Dec 26  09:00:00",
                                                       "id old " + std::to_string(i) + "\r")};
    written.insert(written.end(), old.begin(), old.end());
    const std::string name = "0000000" + std::to_string(i) + ".PKT";
    dir.write(name, testlib::make_packet(h, old));
    dir.set_mtime(name, 1700000000 + i);
  }
  const std::vector<std::string> live(written.begin(), written.begin() + 50);
  const std::string path = dir.file("1EAF0001.PKT");
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) write_live(path, c.how, header, live);

  std::vector<std::string> faults{"OMBRA_FAULT_TRACE=/dev/null"};
  if (!c.leases) faults.push_back("OMBRA_FAULT_NO_LEASE=1");
  size_t runs = 0, skipped = 0, kept = 0, failed_runs = 0;
  std::string consoles;
  auto run = [&] {
    auto r = crash::run_tool(dir.path(), faults);
    ++runs;
    if (r.exit_code != 0) ++failed_runs;
    skipped += occurrences(r.err, "Skipped 1EAF0001.PKT: it is being written\r\n");
    kept += occurrences(r.err, ": it changed while it was read\r\n");
    if (r.exit_code != 0) consoles += r.err;
  };
  int status = 0;
  while (waitpid(writer, &status, WNOHANG) == 0) {
    run();
    nap_ms(7);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  run();
  run();  // a source kept by the one before is merged here

  // A writer that puts each message over the terminator changes bytes a
  // run may be reading: what such a read made of them can end in the
  // quarantine (the file is kept and read again by a later run).
  std::vector<std::string> problems;
  size_t torn = 0;
  const Tally t = tally(written, messages_of(dir, &problems, c.how == Writer::kReopenedTerminated ? &torn : nullptr));
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(t.lost, 0u) << figures(t);
  EXPECT_EQ(failed_runs, 0u) << consoles;
  if (c.how != Writer::kReopenedTerminated) {
    EXPECT_GT(skipped, 0u) << "the packet was never seen being written";
  }
  std::cout << "live writer (" << c.what << "): " << figures(t) << "; " << runs << " runs, " << skipped << " skips, "
            << kept << " kept, " << torn << " quarantine packets of torn reads\n";
}

INSTANTIATE_TEST_SUITE_P(Writers, LiveWriter, ::testing::ValuesIn(kWriters), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p)
    if (isalnum(static_cast<unsigned char>(*p))) name += *p;
  return name;
});

// A packet the test holds open for writing, or one without its terminator
// that changed just now, waits for a later run; one cut short long ago, one
// whose last-write time is ahead of the clock (a sender's clock, as a mailer
// sets it), or one held open where no lease tells of it but whole, is merged.
TEST(LivePacket, BeingWrittenIsSkippedOtherwiseMerged) {
  // Last-write times, in seconds from the moment the test writes the packet.
  constexpr int64_t kJustNow = 0, kLongAgo = -5 * 365 * 86400, kYearAhead = 365 * 86400, kMinuteAhead = 60;
  struct Case {
    const char* what;
    bool held_open, terminated;
    int64_t written;
    bool leases;
    bool skipped;
  };
  const Case cases[] = {
      {"held open for writing", true, true, kLongAgo, true, true},
      {"without terminator, changed just now", false, false, kJustNow, true, true},
      {"without terminator, changed long ago", false, false, kLongAgo, true, false},
      {"without terminator, written a year ahead of the clock", false, false, kYearAhead, true, false},
      {"without terminator, written a minute ahead of the clock", false, false, kMinuteAhead, true, false},
      {"whole, changed just now", false, true, kJustNow, true, false},
      {"held open and whole where leases are unknown", true, true, kJustNow, false, false},
  };
  const std::string good = testlib::echo_message("ALPHA", "Hello", "01 Dec 26  10:00:00", "id 1\r");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string data = testlib::make_packet({}, {good}, c.terminated);
    dir.write("00000001.PKT", data);
    dir.set_mtime("00000001.PKT", ::time(nullptr) + c.written);
    int held = c.held_open ? ::open(dir.file("00000001.PKT").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    std::vector<std::string> faults{"OMBRA_FAULT_TRACE=/dev/null"};
    if (!c.leases) faults.push_back("OMBRA_FAULT_NO_LEASE=1");
    auto r = crash::run_tool(dir.path(), faults);
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const bool was_skipped = r.err.find("Skipped 00000001.PKT: it is being written\r\n") != std::string::npos;
    EXPECT_EQ(was_skipped, c.skipped) << r.err;
    if (c.skipped) {
      EXPECT_EQ(dir.list(), std::vector<std::string>{"00000001.PKT"});
      EXPECT_EQ(dir.read("00000001.PKT"), data) << "a packet being written was touched";
      EXPECT_NE(r.err.find("No files to process.\r\n"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("Reading 00000001.PKT\r\n"), std::string::npos) << r.err;
    }
  }
}

// Three packets of one group, and another packet that is moved over the
// second one's name after it was read, right before its .kll rename.
struct RaceSpool {
  std::vector<std::string> originals, intruders;
  std::string intruder_packet;
  void write(const TempDir& dir) {
    testlib::HeaderSpec h;
    for (int p = 0; p < 3; ++p) {
      std::vector<std::string> messages;
      for (int k = 0; k < 4; ++k)
        messages.push_back(testlib::echo_message("BETA", "Topic", "02 Dec 26  10:00:00",
                                                 "id race " + std::to_string(p) + "-" + std::to_string(k) + "\r"));
      originals.insert(originals.end(), messages.begin(), messages.end());
      const std::string name = "0000000" + std::to_string(p) + ".PKT";
      dir.write(name, testlib::make_packet(h, messages));
      dir.set_mtime(name, 1700000000 + 10 * p);
    }
    for (int k = 0; k < 5; ++k)
      intruders.push_back(
          testlib::echo_message("BETA", "Other", "03 Dec 26  10:00:00", "id intruder " + std::to_string(k) + "\r"));
    intruder_packet = testlib::make_packet(h, intruders);
  }
};

TEST(LivePacket, PacketMovedOverASourceBeforeItsRenameIsKeptAndMergedOnce) {
  TempDir dir, outside, scratch;
  RaceSpool spool;
  spool.write(dir);
  outside.write("intruder", spool.intruder_packet);
  const std::string console = scratch.file("console");
  {
    // Held right before the rename of the second source to its .kll name.
    crash::BackgroundRun first(
        dir.path(),
        {std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB, "OMBRA_FAULT_STOP_ON=rename:00000001.PKT:00000001.kll"},
        console);
    ASSERT_TRUE(first.wait_stopped());
    // Another packet takes the name of the source just read.
    ASSERT_EQ(::rename(outside.file("intruder").c_str(), dir.file("00000001.PKT").c_str()), 0);
    EXPECT_EQ(first.resume_and_wait(), 0);
  }
  const std::string err = scratch.read("console");
  EXPECT_NE(err.find("Kept 00000001.kll as 00000001.PKT: it changed while it was read\r\n"), std::string::npos) << err;
  EXPECT_EQ(dir.read("00000001.PKT"), spool.intruder_packet) << "the packet moved in was changed";
  auto second = crash::run_tool(dir.path());
  EXPECT_EQ(second.exit_code, 0) << second.err;

  std::vector<std::string> written = spool.originals;
  written.insert(written.end(), spool.intruders.begin(), spool.intruders.end());
  std::vector<std::string> problems;
  const Tally t = tally(written, messages_of(dir, &problems));
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(t.lost, 0u) << figures(t);
  EXPECT_EQ(t.duplicated, 0u) << figures(t);
  std::cout << "rename-over race: " << figures(t) << "\n";
}

// A writer puts a message over the terminator of a source between the
// run's reads of it, with a last-write time the open already saw (one
// tick of a coarse clock): the bytes read before and after do not make
// that message. The source is kept, and the next run merges the message.
TEST(LivePacket, MessageWrittenOverTheTerminatorBetweenReadsIsKept) {
  TempDir dir, scratch;
  testlib::HeaderSpec h;
  const std::vector<std::string> first{
      testlib::echo_message("GAMMA", "Old", "04 Dec 26  10:00:00", "id old\r")},
      second{testlib::echo_message("GAMMA", "Older", "04 Dec 26  09:00:00", "id first\r")},
      late{testlib::echo_message("GAMMA", "Late", "04 Dec 26  11:00:00", "id late\r")};
  dir.write("00000000.PKT", testlib::make_packet(h, first));
  dir.set_mtime("00000000.PKT", 1700000000);
  const std::string source = testlib::make_packet(h, second);
  dir.write("1EAF0001.PKT", source);
  dir.set_mtime("1EAF0001.PKT", 1700000010);
  const std::string console = scratch.file("console");
  {
    crash::BackgroundRun run(
        dir.path(), {std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB, "OMBRA_FAULT_STOP_ON=read:1EAF0001.PKT:"}, console);
    ASSERT_TRUE(run.wait_stopped());
    int fd = ::open(dir.file("1EAF0001.PKT").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string tail = late.front() + std::string(2, '\0');
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(source.size() - 2)),
              static_cast<ssize_t>(tail.size()));
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000010, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    ::close(fd);
    EXPECT_EQ(run.resume_and_wait(), 0);
  }
  const std::string err = scratch.read("console");
  // Never renamed: the line names the file as it is, and no .kll was made.
  EXPECT_NE(err.find("Kept 1EAF0001.PKT as 1EAF0001.PKT: it changed while it was read\r\n"), std::string::npos)
      << err;
  EXPECT_FALSE(dir.exists("1EAF0001.kll"));
  auto next = crash::run_tool(dir.path());
  EXPECT_EQ(next.exit_code, 0) << next.err;

  std::vector<std::string> written = first;
  written.insert(written.end(), second.begin(), second.end());
  written.insert(written.end(), late.begin(), late.end());
  std::vector<std::string> problems;
  size_t quarantined = 0;
  const Tally t = tally(written, messages_of(dir, &problems, &quarantined));
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(t.lost, 0u) << figures(t);
  std::cout << "message written between reads: " << figures(t) << ", " << quarantined << " quarantine packets\n";
}

// A message larger than the whole buffer is copied from its source after
// the scan that measured it. Another program cuts the source in the middle
// of that message between the two: the copy reads short, and the run must
// not put the bytes it did not read into BASE.new nor delete the source.
TEST(LivePacket, SourceCutUnderTheCopyOfAnOversizeMessageIsKept) {
  TempDir dir, scratch;
  testlib::HeaderSpec h;
  const std::vector<std::string> before{testlib::echo_message("GAMMA", "Small", "04 Dec 26  09:00:00", "id small\r")};
  const std::string huge =
      testlib::echo_message("GAMMA", "Huge", "04 Dec 26  10:00:00", "id huge\r" + std::string(6 << 20, 'h') + "\r");
  std::vector<std::string> messages = before;
  messages.push_back(huge);
  const std::string source = testlib::make_packet(h, messages);
  dir.write("1EAF0001.PKT", source);
  dir.set_mtime("1EAF0001.PKT", 1700000010);
  const std::string console = scratch.file("console");
  int code = -1;
  {
    crash::BackgroundRun run(dir.path(),
                             {std::string("LD_PRELOAD=") + OMBRA_FAULT_LIB,
                              // BASE.new's header and the small message, then
                              // the first piece of the copy
                              "OMBRA_FAULT_STOP_ON=write:1EAF0001.new:", "OMBRA_FAULT_STOP_NTH=2"},
                             console);
    ASSERT_TRUE(run.wait_stopped());
    const std::string name = dir.exists("1EAF0001.kll") ? "1EAF0001.kll" : "1EAF0001.PKT";
    ASSERT_EQ(::truncate(dir.file(name).c_str(), static_cast<off_t>(source.size() - (1 << 20))), 0);
    code = run.resume_and_wait();
  }
  const std::string err = scratch.read("console");
  EXPECT_EQ(code, 3) << err;
  EXPECT_NE(err.find("Error writing 1EAF0001.PKT: "), std::string::npos) << err;
  EXPECT_TRUE(dir.exists("1EAF0001.PKT")) << "the cut source was deleted";
  EXPECT_EQ(dir.read("1EAF0001.PKT").size(), source.size() - (1 << 20));
  // Whatever the packets hold now is whole: the small message, and no piece
  // of the huge one passed off as a message.
  std::vector<std::string> problems;
  std::map<std::string, size_t> counts;
  for (const std::string& name : dir.list()) {
    if (name == "ombra.lck" || name == "1EAF0001.PKT") continue;
    testlib::ParsedPacket p;
    std::string error;
    if (!testlib::parse_packet(dir.read(name), &p, &error)) problems.push_back("malformed " + name + ": " + error);
    for (const auto& m : p.messages) ++counts[m.bytes];
  }
  EXPECT_TRUE(problems.empty()) << problems.front();
  for (const auto& [bytes, n] : counts)
    EXPECT_TRUE(std::find(before.begin(), before.end(), bytes) != before.end())
        << "a message of " << bytes.size() << " bytes that was never written";
}

// Renames that cannot replace, and links, refused as a FAT file system
// through FUSE refuses them.
const std::vector<std::string> kNoSafeRenames{"OMBRA_FAULT_NO_RENAMEAT2=1", "OMBRA_FAULT_LINK_ERRNO=EPERM"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Three runs in a row: the first merges everything; the later ones only
// rewrite the merged packets, and no message gains a copy.
TEST(RefusedRenames, PlainRenamesAndCopiesStandInAndNothingRepeats) {
  const crash::Corpus corpus = crash::make_corpus(11);
  TempDir dir;
  crash::write_corpus(corpus, dir);
  std::vector<size_t> copies;
  for (int i = 0; i < 3; ++i) {
    auto r = crash::run_tool(dir.path(), kNoSafeRenames);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const crash::Survey s = crash::survey(corpus, dir);
    EXPECT_TRUE(s.problems.empty()) << "run " << i + 1 << ":\n" << s.summary();
    copies.push_back(s.extra_copies);
    std::cout << "refused safe renames, run " << i + 1 << ": " << corpus.kept.size() + corpus.quarantined.size()
              << " messages written, " << s.problems.size() << " problems, " << s.duplicated_messages << " duplicated ("
              << s.extra_copies << " extra copies)\n";
  }
  EXPECT_EQ(copies[1], copies[0]);
  EXPECT_EQ(copies[2], copies[0]);
  EXPECT_EQ(copies[0], 0u);
}

// Where even a plain rename is refused, a consumed source cannot take its
// .kll name: the run says so and stops (exit 3), and the next runs stop the
// same way without adding a copy of anything.
TEST(RefusedRenames, NoRenameAtAllStopsTheRunAndLosesNothing) {
  const crash::Corpus corpus = crash::make_corpus(12);
  TempDir dir;
  crash::write_corpus(corpus, dir);
  for (int i = 0; i < 3; ++i) {
    auto r = crash::run_tool(dir.path(), with(kNoSafeRenames, {"OMBRA_FAULT_RENAME_ERRNO=EPERM"}));
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(occurrences(r.err, "Cannot rename "), 1u) << r.err;
    EXPECT_NE(r.err.find(".PKT to "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(".kll: Operation not permitted\r\n"), std::string::npos) << r.err;
    const crash::Survey s = crash::survey(corpus, dir, true);
    EXPECT_TRUE(s.problems.empty()) << "run " << i + 1 << ":\n" << s.summary();
    EXPECT_EQ(s.extra_copies, 0u) << "run " << i + 1;
    std::cout << "no rename at all, run " << i + 1 << ": exit " << r.exit_code << ", "
              << corpus.kept.size() + corpus.quarantined.size() << " messages written, " << s.problems.size()
              << " problems, " << s.duplicated_messages << " duplicated\n";
  }
  // Once renames work again, everything is merged, once.
  auto r = crash::run_tool(dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const crash::Survey s = crash::survey(corpus, dir);
  EXPECT_TRUE(s.problems.empty()) << s.summary();
  EXPECT_EQ(s.extra_copies, 0u);
}

// Names and contents of every file.
std::map<std::string, std::string> contents(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : dir.list()) out[name] = dir.read(name);
  return out;
}

// With no thread to be had, the run does everything on its own thread and
// ends as a run with threads does; so it does where thread starts begin to
// fail while it works, after some of its helpers are running: the work of
// those that could not start falls to the ones there, or to the thread that
// asked.
TEST(NoThreads, RunEndsAsWithThreads) {
  const crash::Corpus corpus = crash::make_corpus(13, 40);  // enough packets to read heads ahead
  TempDir with_threads;
  crash::write_corpus(corpus, with_threads);
  auto a = crash::run_tool(with_threads.path(), {"OMBRA_FAULT_TRACE=/dev/null"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  for (const char* limit : {"OMBRA_FAULT_NO_THREADS=1", "OMBRA_FAULT_THREADS=1", "OMBRA_FAULT_THREADS=2",
                            "OMBRA_FAULT_THREADS=3", "OMBRA_FAULT_THREADS=4", "OMBRA_FAULT_THREADS=6"}) {
    SCOPED_TRACE(limit);
    TempDir without;
    crash::write_corpus(corpus, without);
    auto b = crash::run_tool(without.path(), {limit});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(testlib::mask_times(b.err), testlib::mask_times(a.err));
    EXPECT_EQ(contents(without), contents(with_threads));
    const crash::Survey s = crash::survey(corpus, without);
    EXPECT_TRUE(s.problems.empty()) << s.summary();
    std::cout << limit << ": " << corpus.kept.size() + corpus.quarantined.size() << " messages written, "
              << s.problems.size() << " problems, " << s.duplicated_messages << " duplicated\n";
  }
}

}  // namespace
