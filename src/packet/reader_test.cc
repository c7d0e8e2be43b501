/*
 * Writes a source packet to a temporary file, has read_message take it message by message into a
 * guarded buffer, and checks outcome, index entry, stored bytes, message count and console text. A
 * test sets up buffer and area list, opens the packet, then calls next(), which works out the
 * destination from the index, so what one call indexed decides where the following one stores.
 * Damaged data is judged against two small models, one of the progress lines and one of the
 * byte-by-byte walk. The last test needs no stream and feeds DroppedAreas directly.
 */
#include "packet/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/crc32.h"
#include "packets.h"
#include "param_name.h"
#include "platform/input_file.h"
#include "files.h"
#include "reader_parts.h"
#include "scoped_time_zone.h"

namespace ombra {
namespace {

using testlib::MessageSpec;

// Fills the buffer and its guard before a run. A stray write shows up only if it stores some other
// value, so test messages should not be built from this byte.
constexpr unsigned char kUntouched = 0xA5;
// Allocated behind the buffer but left out of buffer_size, so a message stored too far lands in
// memory the test owns and can inspect.
constexpr size_t kGuard = 256;
constexpr uint64_t kFirstMessage = 58;  // messages begin right after the packet header

// 01 Jan 99 10:00:00 UTC, the date the packet helpers write by default.
constexpr uint32_t kDefaultDate = 915184800u;

// The terminator is the two NUL bytes after the last message; without it the file ends right after
// that message's text. Strings in `messages` go in as they are, so a caller may put stray bytes in
// front of a message.
std::string packet_of(const std::vector<std::string>& messages, bool terminator = true) {
  return testlib::make_packet({}, messages, terminator);
}

// A message of exactly `size` bytes: `m` with its text padded with 'x'.
std::string sized_message(size_t size, MessageSpec m = {}) {
  // `size` must be at least the length of the unpadded message, since the subtraction is unsigned
  // and would wrap. One more byte of text makes the message one byte longer, so the padding is
  // just the difference.
  const size_t bare = testlib::make_message(m).size();
  m.text.append(size - bare, 'x');
  return testlib::make_message(m);
}

// Stops at the same four bytes as copy_area_tag but has no length limit, so a key longer than the
// reader's tag buffer is compared whole. The pointer must lie in a string that ends in one of
// them; pointing at a NUL gives an empty string.
std::string line_at(const unsigned char* p) {
  std::string s;
  while (*p != 0 && *p != '\r' && *p != '\n' && *p != 0x01) s.push_back(static_cast<char>(*p++));
  return s;
}

// The progress lines printed for a damaged region from `from` whose walk
// took `steps` steps: of one line per step, the first, every 65536th and
// the last; "\r\n" after them when a header was found.
std::string progress_lines(uint64_t from, uint64_t steps, bool found) {
  std::string lines;
  // A step that is both a multiple of 65536 and the last gives one line, not two: 65537 steps
  // print the lines for k = 0 and 65536, and 65536 steps those for k = 0 and 65535. A single step
  // prints one line.
  for (uint64_t k = 0; k < steps; ++k)
    if (k == 0 || k % 65536 == 0 || k + 1 == steps)
      lines += "Resynchronizing (grunged pkt?): from " + std::to_string(from) + " to " + std::to_string(from + k) + "\r";
  return found ? lines + "\r\n" : lines;
}

// r_ holds plain pointers into memory_, entries_ and hashes_. Change those vectors through
// use_buffer and use_areas, which set the pointers again after a refill that may have moved the
// storage.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Back to an empty run, for tests that go through several sources.
  void reset() {
    // The stream is not touched here, so a test that resets must call open() before the next read.
    // The default empty area list lets echomail of any area through.
    use_buffer(64 * 1024);
    use_areas({});
    r_.messages_in = 0;
    r_.console.text.clear();
  }

  // A master buffer of `size` bytes followed by a guard that must stay as it is.
  void use_buffer(uint32_t size) {
    memory_.assign(size + kGuard, kUntouched);
    r_.buffer = memory_.data();
    r_.buffer_size = size;
    entries_.assign(100, IndexEntry{});
    // Starts with a count of 0, which also sends the next message to offset 0. read_message stores
    // at entries[count] without consulting the capacity, so a test must stay within the 100
    // entries between two calls of use_buffer.
    r_.index = MessageIndex{entries_.data(), static_cast<uint32_t>(entries_.size()), 0};
  }

  void use_areas(const std::vector<std::string>& tags) {
    hashes_.clear();
    // Tags are hashed as given, while the reader hashes an upper-cased copy of the tag it finds. A
    // test that wants a match must therefore list the tag in upper case.
    for (const auto& tag : tags) hashes_.push_back(tag_hash(tag.c_str()));
    AreaList& a = r_.areas;
    a.hashes = hashes_.data();
    a.count = static_cast<uint32_t>(hashes_.size());
    // The list carries the hashes twice, in the order given and sorted; both come from the same
    // tags and have to be renewed together.
    a.sorted = hashes_;
    std::sort(a.sorted.begin(), a.sorted.end());
  }

  // Opens `data` as a source packet, positioned after its header.
  void open(const std::string& data) {
    dir_.write("SOURCE.PKT", data);
    int fd = ::open(dir_.file("SOURCE.PKT").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    stream_.attach(posix_file_system(), fd, nullptr);
    // Reading the 58 header bytes off leaves the stream at kFirstMessage, which the expected
    // header offsets count from. `data` must be at least that long. A failed ASSERT here leaves
    // only this helper, not the test that called it.
    unsigned char header[kFirstMessage];
    ASSERT_EQ(stream_.read(header, sizeof header), sizeof header);
  }

  // The next message, placed where the merge places it: behind the last
  // indexed one.
  ReadResult next() {
    const MessageIndex& index = r_.index;
    // Messages that were dropped or quarantined have no index entry, so the next one is stored
    // over them. With one indexed message of 63 bytes at 0 the destination is 63; after a drop in
    // an empty run it is 0 again.
    uint32_t destination = 0;
    if (index.count > 0) destination = index.entries[index.count - 1].start + index.entries[index.count - 1].length;
    return read_message(r_.reader(), stream_, destination);
  }

  // Needs at least one indexed message: with a count of 0 the unsigned subtraction would wrap.
  const IndexEntry& last() const { return r_.index.entries[r_.index.count - 1]; }
  std::string bytes_of(const IndexEntry& e) const {
    return std::string(reinterpret_cast<const char*>(memory_.data() + e.start), e.length);
  }
  // Reads the buffer without going through the index, for bytes that have no entry: a quarantined
  // message, or the window a resynchronisation leaves behind.
  std::string stored(size_t at, size_t n) const {
    return std::string(reinterpret_cast<const char*>(memory_.data() + at), n);
  }
  // True when nothing was stored from `from` to the end of the guard.
  bool untouched_from(size_t from) const {
    return std::all_of(memory_.begin() + static_cast<std::ptrdiff_t>(from), memory_.end(),
                       [](unsigned char c) { return c == kUntouched; });
  }
  bool guard_intact() const { return untouched_from(r_.buffer_size); }
  uint32_t messages_in() const { return r_.messages_in; }
  uint32_t count() const { return r_.index.count; }
  const std::string& console() const { return r_.console.text; }

  testlib::TempDir dir_;
  testkit::ReaderParts r_;
  std::vector<unsigned char> memory_;
  std::vector<IndexEntry> entries_;
  std::vector<uint32_t> hashes_;
  InputFile stream_;

 private:
  // The expected dates are seconds for UTC, so the zone is pinned for the fixture's lifetime and
  // the results do not depend on the machine's setting.
  testkit::ScopedTimeZone zone_{"UTC"};
};

TEST_F(ReaderTest, PacketOfMessagesIndexesEachThenEnds) {
  MessageSpec re;
  re.subject = "Re: Topic";
  re.text = "AREA:ECHO\rbody\r";
  const std::vector<std::string> messages = {testlib::make_message(MessageSpec{}), testlib::make_message(re),
                                             testlib::echo_message("Other", "x", "01 Jan 86  02:34:56")};
  for (bool terminator : {true, false}) {
    SCOPED_TRACE(terminator ? "with terminator" : "file ends after the last message");
    reset();
    open(packet_of(messages, terminator));
    uint32_t start = 0;
    for (const auto& m : messages) {
      ReadResult r = next();
      ASSERT_EQ(r.outcome, ReadOutcome::kIndexed);
      EXPECT_EQ(r.header_offset, kFirstMessage + start);
      EXPECT_TRUE(r.buffered);
      EXPECT_EQ(last().start, start);
      EXPECT_EQ(last().length, m.size());
      EXPECT_EQ(bytes_of(last()), m);
      start += static_cast<uint32_t>(m.size());
    }
    // With the terminator, two bytes are left, too few for a 34-byte header; without it, none are.
    // Both read as the end, and the second call shows that asking again neither counts nor prints
    // anything.
    EXPECT_EQ(next().outcome, ReadOutcome::kEnd);
    EXPECT_EQ(next().outcome, ReadOutcome::kEnd);
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(messages_in(), 3u);
    EXPECT_EQ(console(), "");

    const IndexEntry* e = entries_.data();
    EXPECT_EQ(memory_[e[0].area], 0) << "netmail has an empty area key";
    EXPECT_EQ(line_at(&memory_[e[0].subject]), "Hello");
    EXPECT_EQ(e[0].date, kDefaultDate);
    EXPECT_EQ(line_at(&memory_[e[1].area]), "ECHO");
    // The message's last byte is the text's NUL, so the text begins re.text.size() bytes before it
    // and the tag 5 bytes further, past "AREA:". Here the text has 15 bytes, which puts the key at
    // start + length - 11.
    EXPECT_EQ(e[1].area, e[1].start + e[1].length - 1 - re.text.size() + 5) << "key points into the buffered text";
    EXPECT_EQ(line_at(&memory_[e[1].subject]), "Topic");
    EXPECT_EQ(line_at(&memory_[e[2].area]), "Other");
    EXPECT_EQ(e[2].date, 504930896u);  // 1986-01-01 02:34:56 UTC
    EXPECT_TRUE(guard_intact());
  }
}

struct StrayCase {
  size_t k;
  bool at_packet_start;  // before the first message rather than after one
};

class StrayBytes : public ReaderTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayBytes, PassedOverWithBoundedProgressLines) {
  const StrayCase& c = GetParam();
  const std::string first = testlib::echo_message("ECHO", "first", "01 Jan 99  10:00:00");
  const std::string wanted = testlib::echo_message("ECHO", "Re: wanted", "02 Jan 99  10:00:00");
  std::string stray;
  // No byte 2 may occur here, or the walk would stop early. The NUL, 0xFF and the two neighbours
  // of 2 make sure that nothing but an exact 2 is taken for the start of a header.
  const char pattern[] = {'x', '\0', '\xFF', '\x01', '\x03'};
  for (size_t i = 0; i < c.k; ++i) stray.push_back(pattern[i % sizeof pattern]);
  open(c.at_packet_start ? packet_of({stray + wanted}) : packet_of({first, stray + wanted}));

  uint32_t destination = 0;
  if (!c.at_packet_start) {
    ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
    destination = last().start + last().length;
  }
  // Where the 34-byte window first lies. After k steps its front has reached the wanted message,
  // so the header is at from + k, while the last line printed names from + k - 1.
  const uint64_t from = kFirstMessage + destination;
  ReadResult r = next();
  ASSERT_EQ(r.outcome, ReadOutcome::kIndexed);

  EXPECT_EQ(console(), progress_lines(from, c.k, true));
  EXPECT_EQ(r.header_offset, from + c.k);
  EXPECT_EQ(last().start, destination);
  EXPECT_EQ(bytes_of(last()), wanted);
  EXPECT_EQ(line_at(&memory_[last().area]), "ECHO");
  EXPECT_EQ(line_at(&memory_[last().subject]), "wanted");
  EXPECT_EQ(last().date, kDefaultDate + 86400);
  EXPECT_EQ(messages_in(), c.at_packet_start ? 1u : 2u);
  EXPECT_EQ(next().outcome, ReadOutcome::kEnd);
}

// With 33 stray bytes the wanted header's byte 2 is the last byte of the first window; with 34 it
// is the first byte still in the stream, which is found by a different search. The counts around
// 65536 check that the line for a multiple of the step is not printed again as the last one, and
// 131073 has one such line in the middle.
INSTANTIATE_TEST_SUITE_P(Counts, StrayBytes,
                         ::testing::Values(StrayCase{1, false}, StrayCase{2, false}, StrayCase{33, false},
                                           StrayCase{34, false}, StrayCase{35, false}, StrayCase{200, false},
                                           StrayCase{7, true}, StrayCase{65535, false}, StrayCase{65536, false},
                                           StrayCase{65537, false}, StrayCase{131073, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.k) +
                                  (info.param.at_packet_start ? "_at_packet_start" : "_after_a_message");
                         });

// Damaged data without a byte 2 runs to the end of the file: the window
// moves to the last 34 bytes and the call ends there.
TEST_F(ReaderTest, GarbageToEndOfFileIndexesNothing) {
  const std::string first = testlib::make_message(MessageSpec{});
  // 34 bytes fill the first window; 40000 crosses a refill of the stream buffer.
  for (size_t garbage : {32u, 40u, 40000u}) {
    SCOPED_TRACE(garbage);
    reset();
    open(packet_of({first}) + std::string(garbage, 'x'));  // terminator, then junk
    ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
    const uint64_t from = kFirstMessage + first.size();
    const size_t damaged = 2 + garbage;
    EXPECT_EQ(next().outcome, ReadOutcome::kEnd);

    // A region of 34 bytes takes one step, the one that meets the end of the data, and a further
    // byte adds one more. So 34, 42 and 40002 damaged bytes give 1, 9 and 39969 steps. No header
    // is found, hence no line break after them.
    const std::string lines = progress_lines(from, damaged - 33, false);
    EXPECT_EQ(console(), lines);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(messages_in(), 1u);
    EXPECT_EQ(next().outcome, ReadOutcome::kEnd);
    EXPECT_EQ(console(), lines);
  }
}

// The byte-by-byte walk over damaged data, as a model: the window at `from`
// moves one byte at a time, taking 0xFF once the data has ended, until a byte
// 2 comes to its front; one line per step.
struct Walk {
  uint64_t steps = 0;
  bool found = false;
  // May be true together with `found`: the step that runs out of data still moves the window, and
  // can bring a byte 2 to the front with 0xFF as the window's last byte.
  bool ended = false;  // the data ran out
  std::string window;  // the 34 bytes it ends with
};

// `from` must have at least 34 bytes of the file behind it. The end is noticed only by the step
// that finds no byte to take, and that step is counted and checked for a 2 like the others before
// the loop stops.
Walk walk_over(const std::string& file, uint64_t from) {
  Walk w;
  w.window = file.substr(from, 34);
  uint64_t pos = from + 34;
  bool eof = false;
  while (!eof) {
    ++w.steps;
    w.window.erase(0, 1);
    if (pos < file.size()) {
      w.window.push_back(file[pos++]);
    } else {
      eof = w.ended = true;
      w.window.push_back('\xFF');
    }
    if (w.window[0] == 2) {
      w.found = true;
      break;
    }
  }
  return w;
}

// Damage whose bytes 2 lie where the window's end and the file's end meet
// it in every way: the block-wise scan must print what the walk prints and
// leave the window where the walk leaves it.
TEST_F(ReaderTest, DamageEndsWhereTheByteByByteWalkEnds) {
  const std::string first = testlib::make_message(MessageSpec{});
  const uint64_t from = kFirstMessage + first.size();
  // With 65576 bytes of junk the walk goes past step 65536, so a progress line in the middle is
  // due as well. The distances 0 to 36 cover a 2 that is absent, too late to reach the front, just
  // in time, or followed by a whole header.
  for (size_t junk : {1u, 20u, 40u, 33000u, 65536u + 40u}) {
    for (size_t back = 0; back <= 36; ++back) {
      // Keeps the 2 inside the junk. Further back it would overwrite the terminator, whose NULs
      // are what makes the region start as damage.
      if (back > junk) break;
      SCOPED_TRACE(std::to_string(junk) + " bytes, a 2 at " + std::to_string(back) + " from the end");
      reset();
      std::string damage = std::string(2, '\0') + std::string(junk, 'x');  // the terminator, then junk
      if (back > 0) damage[damage.size() - back] = 2;
      const std::string file = packet_of({first}, false) + damage;
      open(file);
      ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
      const uint64_t before = stream_.position();
      if (file.size() - before < 34) continue;  // no whole header to resynchronise from
      const Walk w = walk_over(file, from);
      const ReadResult r = next();
      const std::string lines = progress_lines(from, w.steps, w.found);
      // Only the beginning is compared, because a header found whole is then reported as a
      // truncated message, and that line follows the progress lines.
      EXPECT_EQ(console().substr(0, lines.size()), lines);
      // A header found with the data's end in it is no message; one found
      // whole is, cut by the end of the file.
      EXPECT_EQ(r.outcome, w.found && !w.ended ? ReadOutcome::kDropped : ReadOutcome::kEnd);
      EXPECT_EQ(stored(first.size(), 34), w.window);
    }
  }
}

struct FilterCase {
  const char* name;
  std::vector<std::string> listed;
  std::string text;
  bool indexed;
  std::string area_key;  // the key's bytes up to its terminator; empty for netmail
};

class AreaFilter : public ReaderTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(AreaFilter, Outcome) {
  const FilterCase& c = GetParam();
  use_areas(c.listed);
  MessageSpec m;
  m.text = c.text;
  const std::string message = testlib::make_message(m);
  // The second message is netmail, which the filter lets pass whatever is listed. It shows that a
  // dropped message leaves both the stream and the buffer ready for the next.
  open(packet_of({message, testlib::make_message(MessageSpec{})}));

  ReadResult r = next();
  EXPECT_EQ(messages_in(), 1u) << "counted whether or not it passes";
  EXPECT_EQ(console(), "");
  if (!c.indexed) {
    EXPECT_EQ(r.outcome, ReadOutcome::kDropped);
    EXPECT_EQ(count(), 0u);
    // The next message takes its place.
    ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
    EXPECT_EQ(last().start, 0u);
    EXPECT_EQ(messages_in(), 2u);
    return;
  }
  ASSERT_EQ(r.outcome, ReadOutcome::kIndexed);
  ASSERT_EQ(count(), 1u);
  const IndexEntry& e = last();
  const uint32_t text = e.start + e.length - 1 - static_cast<uint32_t>(c.text.size());
  if (c.area_key.empty()) {
    EXPECT_EQ(memory_[e.area], 0);
  } else {
    EXPECT_EQ(e.area, text + 5);
    EXPECT_EQ(line_at(&memory_[e.area]), c.area_key);
  }
}

// Echomail is recognised by the five bytes "AREA:" exactly as written, so lower case passes as
// netmail even with a list. The text "AREA" yields five bytes too, but the fifth is its NUL and
// the comparison fails. Blanks count as part of the tag, in the list as in the message, so " ECHO"
// and "ECHO" are different areas. The upper-cased copy serves the test only; the key points at the
// original spelling.
INSTANTIATE_TEST_SUITE_P(
    Table, AreaFilter,
    ::testing::Values(
        FilterCase{"ListedTagPasses", {"OTHER", "ECHO"}, "AREA:ECHO\rbody\r", true, "ECHO"},
        FilterCase{"TagUpperCasedForTheTestKeptAsWritten", {"ECHO"}, "AREA:eCho\rbody\r", true, "eCho"},
        FilterCase{"UnlistedTagDropped", {"ECHO"}, "AREA:OTHER\rbody\r", false, ""},
        FilterCase{"EmptyListPassesEverything", {}, "AREA:OTHER\rbody\r", true, "OTHER"},
        FilterCase{"LowerCaseAreaLineIsNetmail", {"ECHO"}, "area:OTHER\rbody\r", true, ""},
        FilterCase{"ShortTextIsNetmail", {"ECHO"}, "AREA", true, ""},
        FilterCase{"BlankAfterColonBelongsToTag", {" ECHO"}, "AREA: ECHO\rbody\r", true, " ECHO"},
        FilterCase{"BlankAfterColonNotTrimmed", {"ECHO"}, "AREA: ECHO\rbody\r", false, ""},
        FilterCase{"TrailingBlankBelongsToTag", {"ECHO "}, "AREA:ECHO \rbody\r", true, "ECHO "},
        FilterCase{"TrailingBlankNotTrimmed", {"ECHO"}, "AREA:ECHO \rbody\r", false, ""},
        FilterCase{"TagEndsAtLf", {"ECHO"}, "AREA:ECHO\nbody\r", true, "ECHO"},
        FilterCase{"TagEndsAtSoh", {"ECHO"}, "AREA:ECHO\x01PID: x\r", true, "ECHO"},
        FilterCase{"TagEndsWithTheText", {"ECHO"}, "AREA:ECHO", true, "ECHO"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the first 511 bytes of a long tag are tested against the list; the
// key is the whole tag as it stands in the message.
TEST_F(ReaderTest, LongTagHashesItsFirst511Bytes) {
  std::string tag;
  for (size_t i = 0; i < 600; ++i) tag.push_back(static_cast<char>('a' + i % 26));
  std::string upper = tag;
  for (char& ch : upper) ch = static_cast<char>(ascii_upper(static_cast<unsigned char>(ch)));
  struct {
    size_t listed_length;
    bool indexed;
  } cases[] = {{510, false}, {511, true}, {512, false}, {600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed_length);
    reset();
    use_areas({upper.substr(0, c.listed_length)});
    open(packet_of({testlib::echo_message(tag, "subject", "01 Jan 99  10:00:00")}));
    ReadResult r = next();
    EXPECT_EQ(messages_in(), 1u);
    if (!c.indexed) {
      EXPECT_EQ(r.outcome, ReadOutcome::kDropped);
      continue;
    }
    ASSERT_EQ(r.outcome, ReadOutcome::kIndexed);
    EXPECT_EQ(line_at(&memory_[last().area]), tag);
    EXPECT_TRUE(guard_intact());
  }
}

struct SubjectCase {
  std::string subject;
  std::string key;
};

class SubjectKey : public ReaderTest, public ::testing::WithParamInterface<SubjectCase> {};

TEST_P(SubjectKey, SkipsPrefixes) {
  MessageSpec m;
  m.subject = GetParam().subject;
  open(packet_of({testlib::make_message(m)}));
  ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
  const IndexEntry& e = last();
  // The subject follows the 34-byte header and the two names with their NULs. The bounds below
  // allow the key to sit on the subject's own NUL, which is what a subject of prefixes alone
  // gives.
  const uint32_t subject = e.start + 34 + static_cast<uint32_t>(m.to.size() + 1 + m.from.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory_[e.subject])), GetParam().key);
  EXPECT_GE(e.subject, subject);
  EXPECT_LE(e.subject, subject + m.subject.size());
}

// One "Re: " is skipped, then one pair of digits with a colon, in that order and once. "Re: 07:x"
// moves on 4 and then 3 bytes to "x", while "Re: Re: x" keeps its second prefix. The blank after
// "Re:" is required, and only one is taken. "12:30 meeting" loses its hour, as the digits are not
// checked for meaning. Subjects shorter than a prefix are compared only as far as their NUL.
INSTANTIATE_TEST_SUITE_P(Table, SubjectKey,
                         ::testing::Values(SubjectCase{"RE: hello", "hello"}, SubjectCase{"rE: hello", "hello"},
                                           SubjectCase{"Re:hello", "Re:hello"}, SubjectCase{"Re: Re: x", "Re: x"},
                                           SubjectCase{"12:30 meeting", "30 meeting"}, SubjectCase{"Re: 07:x", "x"},
                                           SubjectCase{"1:2", "1:2"}, SubjectCase{"Re: 1a:x", "1a:x"},
                                           SubjectCase{"Re:  x", " x"}, SubjectCase{"Re: ", ""},
                                           SubjectCase{"12:", ""}, SubjectCase{"Re", "Re"}, SubjectCase{"", ""}),
                         [](const auto& info) { return testlib::numbered_name(info.index, info.param.subject); });

// The file ends inside the message. Inside its 34-byte header that is the
// normal end of the data; after it the message is counted and dropped, and
// nothing is stored beyond the bytes the file had.
TEST_F(ReaderTest, MessageCutByTheEndOfTheFile) {
  const std::string first = testlib::make_message(MessageSpec{});
  MessageSpec m;
  m.to = "Someone";
  m.from = "Sender";
  m.subject = "Subject";
  m.text = "AREA:ECHO\rsome text\r";
  const std::string cut = testlib::make_message(m);
  MessageSpec refused = m;
  refused.type_high = 1;  // would be quarantined if it were whole
  struct {
    const char* name;
    std::string message;
    size_t keep;
    bool counted;
  } cases[] = {
      {"inside the header", cut, 20, false},
      {"header only", cut, 34, true},
      {"inside the first name", cut, 37, true},
      {"inside the subject", cut, 34 + 8 + 7 + 3, true},
      {"text without its NUL", cut, cut.size() - 1, true},
      {"before a quarantine test", testlib::make_message(refused), cut.size() - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // ECHO is not listed, so a filter applied first would drop the message without a word. The
    // truncation line expected below proves the order.
    use_areas({"OTHER"});  // the filter comes after the cut
    open(packet_of({first}, false) + c.message.substr(0, c.keep));
    ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
    const size_t destination = first.size();
    ReadResult r = next();
    if (!c.counted) {
      EXPECT_EQ(r.outcome, ReadOutcome::kEnd);
      EXPECT_EQ(console(), "");
      EXPECT_EQ(messages_in(), 1u);
    } else {
      EXPECT_EQ(r.outcome, ReadOutcome::kDropped);
      EXPECT_EQ(console(),
                "Truncated message at offset " + std::to_string(kFirstMessage + destination) + " dropped\r\n");
      EXPECT_EQ(messages_in(), 2u);
      EXPECT_EQ(next().outcome, ReadOutcome::kEnd);
    }
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(untouched_from(destination + c.keep));
  }
}

struct QuarantineCase {
  const char* name;
  MessageSpec message;
  std::vector<std::string> listed;
  ReadOutcome outcome;
  const char* reason;
};

// Changes a default message inside a table entry. It takes a plain function pointer, so the
// lambdas passed to it cannot capture anything.
MessageSpec with(void (*change)(MessageSpec&)) {
  MessageSpec m;
  change(m);
  return m;
}

class Quarantine : public ReaderTest, public ::testing::WithParamInterface<QuarantineCase> {};

TEST_P(Quarantine, FirstBrokenRuleNamesTheReason) {
  const QuarantineCase& c = GetParam();
  use_areas(c.listed);
  const std::string message = testlib::make_message(c.message);
  open(packet_of({message}));
  ReadResult r = next();
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(messages_in(), 1u);
  EXPECT_EQ(console(), "");
  if (c.outcome == ReadOutcome::kIndexed) {
    EXPECT_EQ(count(), 1u);
    return;
  }
  EXPECT_EQ(count(), 0u);
  // A message dropped by the filter was never tested against the rules and has no reason to
  // compare.
  if (c.outcome != ReadOutcome::kQuarantine) return;
  ASSERT_NE(r.reason, nullptr);
  EXPECT_STREQ(r.reason, c.reason);
  EXPECT_EQ(r.header_offset, kFirstMessage);
  // The length runs through the text's NUL. A refused message that fits is stored in full though
  // not indexed, so its bytes can be taken from the buffer until the next read overwrites them.
  EXPECT_EQ(r.length, message.size());
  EXPECT_TRUE(r.buffered);
  EXPECT_EQ(stored(0, message.size()), message);
  EXPECT_EQ(next().outcome, ReadOutcome::kEnd);
}

// The limits of 35 and 71 do not include the NUL, so 36 and 72 are the first lengths refused. The
// subject is measured as sent: "Re: " and 68 characters make 72, although its key would have only
// 68. Cases that break two rules fix the order of the tests: area filter, message type, date
// field, then lengths.
INSTANTIATE_TEST_SUITE_P(
    Table, Quarantine,
    ::testing::Values(
        QuarantineCase{"TypeHighByte", with([](MessageSpec& m) { m.type_high = 1; }), {}, ReadOutcome::kQuarantine,
                       "message type"},
        QuarantineCase{"DateWithoutNul",
                       with([](MessageSpec& m) {
                         m.date = "01 Jan 99  10:00:00 x";
                         m.date_raw = true;
                       }),
                       {},
                       ReadOutcome::kQuarantine,
                       "date field"},
        QuarantineCase{"ToName36", with([](MessageSpec& m) { m.to.assign(36, 't'); }), {}, ReadOutcome::kQuarantine,
                       "header fields too long"},
        QuarantineCase{"FromName36", with([](MessageSpec& m) { m.from.assign(36, 'f'); }), {},
                       ReadOutcome::kQuarantine, "header fields too long"},
        QuarantineCase{"Subject72", with([](MessageSpec& m) { m.subject = "Re: " + std::string(68, 's'); }), {},
                       ReadOutcome::kQuarantine, "header fields too long"},
        QuarantineCase{"LongestFieldsPass",
                       with([](MessageSpec& m) {
                         m.to.assign(35, 't');
                         m.from.assign(35, 'f');
                         m.subject.assign(71, 's');
                       }),
                       {},
                       ReadOutcome::kIndexed,
                       nullptr},
        QuarantineCase{"TypeBeforeDate",
                       with([](MessageSpec& m) {
                         m.type_high = 1;
                         m.date = "01 Jan 99  10:00:00 x";
                         m.date_raw = true;
                       }),
                       {},
                       ReadOutcome::kQuarantine,
                       "message type"},
        QuarantineCase{"DateBeforeLengths",
                       with([](MessageSpec& m) {
                         m.date = "01 Jan 99  10:00:00 x";
                         m.date_raw = true;
                         m.to.assign(36, 't');
                       }),
                       {},
                       ReadOutcome::kQuarantine,
                       "date field"},
        QuarantineCase{"FilterBeforeQuarantine",
                       with([](MessageSpec& m) {
                         m.type_high = 1;
                         m.text = "AREA:OTHER\r";
                       }),
                       {"ECHO"},
                       ReadOutcome::kDropped,
                       nullptr},
        QuarantineCase{"ListedEchomailQuarantined",
                       with([](MessageSpec& m) {
                         m.subject.assign(72, 's');
                         m.text = "AREA:ECHO\r";
                       }),
                       {"ECHO"},
                       ReadOutcome::kQuarantine,
                       "header fields too long"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RoomCase {
  const char* name;
  bool after_load;   // one message already indexed in front of it
  int excess;        // start + length - buffer size
  const char* kind;  // "" plain, "unlisted", "refused", "cut"
  ReadOutcome outcome;
};

class Room : public ReaderTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(Room, MessageAgainstTheEndOfTheBuffer) {
  const RoomCase& c = GetParam();
  constexpr uint32_t kSize = 4096;
  use_buffer(kSize);
  use_areas({"ECHO"});
  const std::string first = testlib::make_message(MessageSpec{});
  ASSERT_EQ(first.size(), 63u);  // the excesses of the table count on it
  const size_t start = c.after_load ? first.size() : 0;
  MessageSpec spec;
  const std::string kind = c.kind;
  if (kind == "unlisted") spec.text = "AREA:OTHER\r";
  if (kind == "refused") spec.type_high = 1;
  // The message ends `excess` bytes past the buffer. Behind the 63-byte load, an excess of 1 means
  // 4096 - 63 + 1 = 4034 bytes, which fit once the load is gone; 63 means 4096, which then fill
  // the buffer exactly; 64 means 4097, which fit nowhere.
  const std::string message = sized_message(kSize - start + c.excess, spec);
  std::string data = c.after_load ? packet_of({first, message}) : packet_of({message});
  if (kind == "cut") data.resize(data.size() - 3);  // the terminator and the text's NUL
  open(data);
  uint32_t before = 0;
  if (c.after_load) {
    ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
    before = 1;
  }
  const uint64_t header = kFirstMessage + start;

  ReadResult r = next();
  ASSERT_EQ(r.outcome, c.outcome);
  EXPECT_TRUE(guard_intact());
  EXPECT_EQ(r.header_offset, header);
  EXPECT_EQ(console(), kind == "cut" ? "Truncated message at offset " + std::to_string(header) + " dropped\r\n" : "");
  switch (c.outcome) {
    case ReadOutcome::kIndexed:
      EXPECT_EQ(bytes_of(last()), message);
      EXPECT_EQ(messages_in(), before + 1);
      break;
    case ReadOutcome::kGiveBack: {
      EXPECT_EQ(count(), before);
      EXPECT_EQ(messages_in(), before) << "counted when it is read again";
      EXPECT_EQ(stream_.position(), header);
      EXPECT_FALSE(stream_.eof());
      // Emptying the index makes next() place the message at offset 0. The stream was set back to
      // its header, so the same message is read again and this time counted.
      r_.index.count = 0;  // the load was written
      ReadResult again = next();
      EXPECT_EQ(again.header_offset, header);
      EXPECT_EQ(messages_in(), before + 1);
      if (message.size() > kSize) {
        EXPECT_EQ(again.outcome, ReadOutcome::kTooLarge);
        EXPECT_TRUE(guard_intact());
        break;
      }
      ASSERT_EQ(again.outcome, ReadOutcome::kIndexed);
      EXPECT_EQ(last().start, 0u);
      EXPECT_EQ(bytes_of(last()), message);
      break;
    }
    case ReadOutcome::kTooLarge:
    case ReadOutcome::kQuarantine:
      // Only the part that fits was stored, so the caller has to take the message from the
      // stream's file by header_offset and length. The stream itself already stands behind it, as
      // the final kEnd shows.
      EXPECT_FALSE(r.buffered);
      EXPECT_EQ(r.length, message.size());
      EXPECT_EQ(count(), before);
      EXPECT_EQ(messages_in(), before + 1);
      break;
    default:
      EXPECT_EQ(count(), before);
      EXPECT_EQ(messages_in(), before + 1);
  }
  if (c.outcome != ReadOutcome::kGiveBack) {
    EXPECT_EQ(next().outcome, ReadOutcome::kEnd);
  }
}

// Only a message that would be kept is given back. One that is filtered out, refused or cut short
// needs no place in the buffer, so it is settled on the first read even when it runs past the end.
INSTANTIATE_TEST_SUITE_P(
    Table, Room,
    ::testing::Values(RoomCase{"ExactFitBehindLoad", true, 0, "", ReadOutcome::kIndexed},
                      RoomCase{"OneByteOverBehindLoad", true, 1, "", ReadOutcome::kGiveBack},
                      RoomCase{"WholeBufferBehindLoad", true, 63, "", ReadOutcome::kGiveBack},
                      RoomCase{"LargerThanBufferBehindLoad", true, 64, "", ReadOutcome::kGiveBack},
                      RoomCase{"WholeBufferWhenEmpty", false, 0, "", ReadOutcome::kIndexed},
                      RoomCase{"LargerThanBufferWhenEmpty", false, 1, "", ReadOutcome::kTooLarge},
                      RoomCase{"FilteredNeverGivenBack", true, 1, "unlisted", ReadOutcome::kDropped},
                      RoomCase{"QuarantinedNeverGivenBack", true, 1, "refused", ReadOutcome::kQuarantine},
                      RoomCase{"CutNeverGivenBack", true, 10, "cut", ReadOutcome::kDropped}),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer reserves 64 KiB behind its limit, so the largest message fits
// when the load before it ends one byte short of the limit.
TEST_F(ReaderTest, LargestMessageFitsJustBelowTheLimit) {
  constexpr int32_t kLimit = 100000;
  use_buffer(kLimit + 65536);
  // The filler ends at 99999, so the largest message occupies 99999 up to 165535 in a buffer of
  // 165536 bytes, and one byte stays free.
  const std::string filler = sized_message(kLimit - 1);
  const std::string largest = sized_message(65536);
  open(packet_of({filler, largest}));
  ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
  ASSERT_EQ(next().outcome, ReadOutcome::kIndexed);
  EXPECT_EQ(last().start, static_cast<uint32_t>(kLimit - 1));
  EXPECT_EQ(bytes_of(last()), largest);
  EXPECT_TRUE(guard_intact());
}

}  // namespace

// A new area tag in every message cannot grow the count without bound: past
// the tags held, messages are counted together and their areas told apart
// by hash.
TEST(DroppedAreasTest, TagsPastTheOnesHeldAreCountedTogether) {
  DroppedAreas dropped;
  char tag[16];
  // The first round fills the 1000 places and leaves 20 tags over. In the second, the held tags
  // are still found and raised to 2 though the map is full, while the other 20 are counted again:
  // 40 messages, but the same bits marked.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < DroppedAreas::kHeld + 20; ++i) {
      std::snprintf(tag, sizeof tag, "AREA%05zu", i);
      dropped.add(tag);
    }
  }
  EXPECT_EQ(dropped.by_area.size(), DroppedAreas::kHeld);
  EXPECT_EQ(dropped.by_area["AREA00000"], 2u);
  EXPECT_EQ(dropped.other_messages, 40u);
  // Tags whose hashes fall on the same of the 8192 bits count as one area, so the number may be
  // below 20 but cannot exceed it.
  EXPECT_GE(dropped.other_areas(), 15u);
  EXPECT_LE(dropped.other_areas(), 20u);
}

}  // namespace ombra
