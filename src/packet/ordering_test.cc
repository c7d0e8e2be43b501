/*
 * Checks message ordering in three ways: small loads with hand-written results, large
 * pseudo-random loads, and pairs of keys aimed at the word-wise comparison. Messages come from
 * testlib::make_message and lie back to back in one buffer, while the offsets in their IndexEntry
 * records are worked out here from the sizes of the parts. compare_messages and sort_index read
 * keys through those offsets, so a wrong offset would test the wrong bytes. A sort rearranges only
 * the entries, and their start offsets still tell where each message stood before. The generators
 * have fixed seeds, so a failing load comes up again on the next run.
 */
#include "packet/ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packets.h"

namespace ombra {
namespace {

// One buffered message as the reader leaves it.
struct Msg {
  std::string text;     // "AREA:<tag>\r..." for echomail
  std::string subject;  // as written
  // With the subject "Re: Hello" and a skip of 4, the key starts at "Hello".
  size_t skip = 0;      // prefix bytes of the subject the reader skipped
  uint32_t date = 0;
};

// The CR added after the tag ends the area key, so `rest` can influence only the identifier key.
Msg echo(const std::string& area, const std::string& subject, uint32_t date, const std::string& rest = "body\r") {
  return Msg{"AREA:" + area + "\r" + rest, subject, 0, date};
}

// Messages laid out back to back in a buffer, with their index.
struct Load {
  explicit Load(const std::vector<Msg>& messages) {
    for (const Msg& m : messages) {
      testlib::MessageSpec spec;
      spec.subject = m.subject;
      spec.text = m.text;
      const std::string bytes = testlib::make_message(spec);
      IndexEntry e{};
      e.start = static_cast<uint32_t>(buffer.size());
      e.length = static_cast<uint32_t>(bytes.size());
      // The subject follows the 34-byte message header and the to and from strings, each with one
      // byte for its terminator.
      e.subject = e.start + static_cast<uint32_t>(34 + spec.to.size() + 1 + spec.from.size() + 1 + m.skip);
      // Counted back from the end of the message: one byte for the closing NUL, then the text
      // itself.
      const uint32_t text = e.start + e.length - 1 - static_cast<uint32_t>(m.text.size());
      // Five bytes step over "AREA:". Without that line the key points at the text's closing NUL
      // and is therefore empty, which sorts before every tag.
      e.area = m.text.compare(0, 5, "AREA:") == 0 ? text + 5 : e.start + e.length - 1;
      e.date = m.date;
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      entries.push_back(e);
    }
    // The index points into `entries`, so it is set up after the last push_back, which may move
    // the storage. For the same reason a copied Load would still refer to the entries of the
    // original.
    index = MessageIndex{entries.data(), static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(entries.size())};
  }
  // Reading positions of the entries in their present order: the reader
  // placed each message behind the one before it.
  std::vector<int> order() const {
    // A start offset is unique to its message and travels with the entry, so its rank among all
    // starts is the reading position. Entries with starts 120, 0, 60 give 2, 0, 1.
    std::vector<uint32_t> reading;
    for (const IndexEntry& e : entries) reading.push_back(e.start);
    std::sort(reading.begin(), reading.end());
    std::vector<int> ids;
    for (const IndexEntry& e : entries)
      ids.push_back(static_cast<int>(std::lower_bound(reading.begin(), reading.end(), e.start) - reading.begin()));
    return ids;
  }
  int compare(size_t a, size_t b) const { return compare_messages(buffer.data(), entries[a], entries[b]); }

  std::vector<unsigned char> buffer;
  std::vector<IndexEntry> entries;
  MessageIndex index;
};

// compare_messages returns -1, 0 or 1, so 2 cannot be mistaken for a result. It marks a load that
// has no second message to compare.
constexpr int kNoPair = 2;

struct OrderCase {
  const char* name;
  std::vector<Msg> load;  // in reading order
  int first_vs_second;    // compare_messages of the first two, or kNoPair
  std::vector<int> order;  // reading positions after sort_index
};

class Ordering : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Ordering, SortsTheLoad) {
  const OrderCase& c = GetParam();
  Load load(c.load);
  if (c.first_vs_second != kNoPair) {
    EXPECT_EQ(load.compare(0, 1), c.first_vs_second);
    // Swapping the arguments must flip the sign, which std::sort relies on for a consistent order.
    EXPECT_EQ(load.compare(1, 0), -c.first_vs_second);
  }
  // Both copies are taken before the sort, because sort_index rewrites the entries in place.
  const std::vector<unsigned char> bytes = load.buffer;
  const std::vector<IndexEntry> before = load.entries;
  sort_index(load.buffer.data(), load.index);
  EXPECT_EQ(load.index.count, c.load.size());
  EXPECT_EQ(load.order(), c.order);
  EXPECT_EQ(load.buffer, bytes) << "messages never move";
  for (size_t i = 0; i < load.entries.size(); ++i) {
    const IndexEntry& now = load.entries[i];
    // The expected order also names the old entry that belongs at place i, so this catches an
    // entry whose fields were mixed up or altered on the way.
    const IndexEntry& was = before[static_cast<size_t>(c.order[i])];
    EXPECT_TRUE(now.start == was.start && now.length == was.length && now.area == was.area &&
                now.subject == was.subject && now.date == was.date)
        << "entry " << i << " changed";
  }
}

// Joined to the following text at run time: written in one literal, the hex escape would take in a
// hex digit after it, and "\x01A" would be the single byte 0x1A.
const char kSoh[] = "\x01";

// Expected orders list reading positions in sorted sequence. KeysInPriority gives {3, 4, 2, 1, 0}
// because area A precedes B, subject a precedes b, and the dates under both a's are 1, 2 and 9.
// Equal tags with different ends sort by the terminator byte: NUL, SOH, LF, CR. A case of three or
// more messages needs keys without full ties, since std::sort may leave equal entries in either
// order. The tied pair in SohMsgidKludgesCompareEqual keeps its order because a load of two is not
// sorted.
INSTANTIATE_TEST_SUITE_P(
    Table, Ordering,
    ::testing::Values(
        OrderCase{"NetmailBeforeEchomail",
                  {echo("A", "s", 0), Msg{"no area line\r", "s", 0, 0}, echo("B", "s", 0)},
                  1,
                  {1, 0, 2}},
        OrderCase{"AreaCaseSensitiveCapitalsFirst",
                  {echo("echo", "s", 0), echo("ECHO", "s", 0), echo("Echo", "s", 0)},
                  1,
                  {1, 2, 0}},
        OrderCase{"KeysInPriority",
                  {echo("B", "a", 0), echo("A", "b", 0), echo("A", "a", 9), echo("A", "a", 1, ".MSGID b\r"),
                   echo("A", "a", 2)},
                  1,
                  {3, 4, 2, 1, 0}},
        OrderCase{"SubjectIgnoresCaseThenDate",
                  {Msg{"AREA:E\r", "Re: Hello", 4, 20}, Msg{"AREA:E\r", "HELLO", 0, 10},
                   Msg{"AREA:E\r", "12:hello", 3, 30}},
                  1,
                  {1, 0, 2}},
        OrderCase{"AreaKeysEndingAtDifferentTerminators",
                  {Msg{"AREA:ECHO\rbody", "s", 0, 0}, Msg{"AREA:ECHO", "s", 0, 0},
                   Msg{std::string("AREA:ECHO") + kSoh + "X", "s", 0, 0}, Msg{"AREA:ECHO\nX", "s", 0, 0}},
                  1,
                  {1, 2, 3, 0}},
        OrderCase{"SubjectKeysEndingAtDifferentTerminators",
                  {Msg{"AREA:E\r", "Topic\r1", 0, 0}, Msg{"AREA:E\r", "topic", 0, 0},
                   Msg{"AREA:E\r", std::string("TOPIC") + kSoh + "z", 0, 0}},
                  1,
                  {1, 2, 0}},
        OrderCase{"SameAreaLineWhateverFollowsTheCr",
                  {echo("ECHO", "s", 1, "ZZZ"), echo("ECHO", "s", 2, "AAA"), echo("ECHO", "s", 0, "MMM")},
                  -1,
                  {2, 0, 1}},
        OrderCase{"SameAreaWhateverFollowsLfOrSoh",
                  {Msg{"AREA:ECHO\nZZZ", "s", 0, 1}, Msg{"AREA:ECHO\nAAA", "s", 0, 2},
                   Msg{std::string("AREA:ECHO") + kSoh + "Z", "s", 0, 0},
                   Msg{std::string("AREA:ECHO") + kSoh + "A", "s", 0, 1}},
                  -1,
                  {2, 3, 0, 1}},
        OrderCase{"SameSubjectWhateverFollowsItsEnd",
                  {Msg{"AREA:E\r", "Topic\rZ", 0, 1}, Msg{"AREA:E\r", "topic\rA", 0, 2},
                   Msg{"AREA:E\r", std::string("Topic") + kSoh + "Z", 0, 0},
                   Msg{"AREA:E\r", std::string("TOPIC") + kSoh + "A", 0, 1}, Msg{"AREA:E\r", "Topic\nZ", 0, 0},
                   Msg{"AREA:E\r", "topic\nA", 0, 1}},
                  -1,
                  {2, 3, 4, 5, 0, 1}},
        OrderCase{"MsgidWithFullStopAnywhereSortsLast",
                  {echo("E", "s", 5, ".MSGID: 2:5020/1 b\r"),
                   echo("E", "s", 5, std::string(kSoh) + "MSGID: 9:9/9 z\rbody\r"),
                   echo("E", "s", 5, "see .MSGID: 2:5020/1 a in the body")},
                  1,
                  {1, 2, 0}},
        OrderCase{"MsgidSearchedInTheTextAlone",
                  {Msg{"AREA:E\rbody\r", ".MSGID z", 0, 5}, Msg{"AREA:E\r.MSGID a\r", ".MSGID z", 0, 5}},
                  -1,
                  {0, 1}},
        OrderCase{"SohMsgidKludgesCompareEqual",
                  {echo("E", "s", 5, std::string(kSoh) + "MSGID: 1:1/1 b\r"),
                   echo("E", "s", 5, std::string(kSoh) + "MSGID: 1:1/1 a\r")},
                  0,
                  {0, 1}},
        OrderCase{"UnknownDateLast",
                  {echo("E", "s", 0xFFFFFFFFu), echo("E", "s", 0xFFFFFFFEu), echo("E", "s", 0),
                   echo("E", "s", 0x80000000u)},
                  1,
                  {2, 3, 1, 0}},
        OrderCase{"LoadOfOneUnchanged", {echo("E", "s", 9)}, kNoPair, {0}},
        OrderCase{"LoadOfTwoKeepsReadingOrder", {echo("E", "s", 2), echo("E", "s", 1)}, 1, {0, 1}},
        OrderCase{"ThreeOneTwo", {echo("E", "s", 3), echo("E", "s", 1), echo("E", "s", 2)}, 1, {1, 2, 0}},
        OrderCase{"LowerCaseSortsAsItsCapital",
                  {echo("E", "_x", 0), echo("E", "a", 0), echo("E", "B", 0)},
                  1,
                  {1, 2, 0}},
        OrderCase{"HighBytesUnsignedAndUnfolded",
                  {echo("E", "\x82", 0), echo("E", "Z", 0), echo("E", "\xE1", 0), echo("\xC1", "s", 0)},
                  1,
                  {1, 0, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// A large load of mixed keys, checked against an order computed from the
// keys as written.
TEST(OrderingLargeLoad, FullyOrdered) {
  // nullptr stands for a message without an AREA line, whose expected area key is the empty
  // string.
  const char* areas[] = {nullptr, "A", "a", "AB", "B"};
  const char* subjects[] = {"x", "X", "Re: x", "y", "xy", "_"};
  const uint32_t dates[] = {0, 1, 2, 0x7FFFFFFFu, 0xFFFFFFFFu};
  // Only the forms with a full stop yield an identifier key; the SOH form must count as having
  // none.
  const char* ids[] = {"", ".MSGID a\r", ".MSGID b\r", "\x01MSGID c\r"};
  std::vector<Msg> messages;
  using Key = std::tuple<std::string, std::string, uint32_t, std::string>;
  // The expected keys. std::tuple compares its fields from left to right, so their sequence must
  // be the priority of compare_messages: area, subject, date, identifier.
  std::vector<Key> keys;
  uint32_t seed = 12345;
  auto pick = [&seed](size_t n) {
    seed = seed * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    return static_cast<size_t>((seed >> 16) % n);
  };
  for (int i = 0; i < 1500; ++i) {
    const char* area = areas[pick(5)];
    const std::string subject = subjects[pick(6)];
    const uint32_t date = dates[pick(5)];
    const std::string id = ids[pick(4)];
    // "Re: x" is indexed from its "x", so it ties with the plain subjects "x" and "X".
    const size_t skip = subject.rfind("Re: ", 0) == 0 ? 4 : 0;
    messages.push_back(Msg{(area ? std::string("AREA:") + area + "\r" : std::string()) + "text " + id, subject,
                           skip, date});
    std::string upper = subject.substr(skip);
    for (char& ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    // Drops the full stop in front and the CR behind: ".MSGID a\r" becomes "MSGID a", the span
    // that msgid_key points to.
    std::string msgid = id.rfind(".MSGID", 0) == 0 ? id.substr(1, id.size() - 2) : "";
    keys.emplace_back(area ? area : "", upper, date, msgid);
  }
  Load load(messages);
  sort_index(load.buffer.data(), load.index);
  const std::vector<int> order = load.order();
  std::vector<int> seen = order;
  std::sort(seen.begin(), seen.end());
  // Sorted positions must run 0, 1, 2 and so on; an entry lost or stored twice would leave a gap.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i)) << "not a permutation";
  // Equality is allowed: there are at most 600 combinations of the picks for 1500 messages, so
  // full ties are certain, and their order is not defined.
  for (size_t i = 1; i < order.size(); ++i)
    ASSERT_LE(keys[static_cast<size_t>(order[i - 1])], keys[static_cast<size_t>(order[i])]) << "at " << i;
}

// The sort ranks each distinct key once and then orders numbers; whatever
// shapes the keys take (any terminator, letter case, common prefixes, keys
// equal up to a common terminator but not after it), adjacent messages of
// the sorted load must be in compare_messages order.
TEST(OrderingLargeLoad, AdjacentMessagesInCompareOrder) {
  // The two long tags differ only in their eighteenth byte, inside the third compared word. The
  // bare "A" has no terminator of its own, so an appended id joins the tag, giving "A.MSGID a" up
  // to the CR.
  const char* areas[] = {"", "A\r", "A\n", "A\x01", "A", "a\r", "AB\r", "A\rmore", "ECHO.LONG.TAG.NAME\r",
                         "ECHO.LONG.TAG.NAMF\r"};
  // The two long subjects agree after folding up to their last letter, S against Z, which lies in
  // the fourth word.
  const char* subjects[] = {"x", "X", "x\ry", "x\rz", "x\x01", "xy", "_", "", "A LONG SUBJECT LINE OF WORDS",
                            "a long subject line of wordz"};
  const uint32_t dates[] = {0, 1, 0xFFFFFFFFu};
  const char* ids[] = {"", ".MSGID a\r", ".MSGID b\r", ".MSGID a\n"};
  // One generator feeds all the loads, so changing a count also changes the contents of the loads
  // after it.
  uint32_t seed = 777;
  auto pick = [&seed](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>((seed >> 16) % n);
  };
  // Three is the smallest load that sort_index reorders.
  for (size_t count : {3u, 4u, 40u, 3250u}) {
    std::vector<Msg> messages;
    for (size_t i = 0; i < count; ++i) {
      const std::string area = areas[pick(10)];
      std::string text = area.empty() ? std::string("text ") : "AREA:" + area;
      text += ids[pick(4)];
      messages.push_back(Msg{text, subjects[pick(10)], 0, dates[pick(3)]});
    }
    Load load(messages);
    SortSpace space;  // kept across loads, as in a run
    sort_index(load.buffer.data(), load.index, space);
    std::vector<int> seen = load.order();
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i)) << "not a permutation";
    // Here compare_messages itself is the reference, so this checks that ranking by numbers agrees
    // with it, not that its own order is right.
    for (size_t i = 1; i < count; ++i) ASSERT_LE(load.compare(i - 1, i), 0) << "load of " << count << " at " << i;
  }
}

}  // namespace
// Area and subject keys are compared word by word where the messages leave
// room; the answer must be the byte-wise one for keys of every shape.
TEST(OrderingKeys, WordWiseAgreesWithByteWise) {
  // The bytes sit at the edges of letter folding: '@' and '`' come just before A and a, '{' just
  // after z, and 0xE1 is 'a' with its high bit set, which must not be folded. The explicit lengths
  // are needed because the second literal begins with a NUL.
  const std::string alphabet = std::string("aAbBzZ_@`{\x7f\x80\xe1 ", 14) + std::string("\0\x01\n\r", 4);
  uint32_t seed = 7;
  // The comma operator first updates the seed, then yields it without its low eight bits.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  auto key = [&](size_t n) {
    std::string k;
    for (size_t i = 0; i < n; ++i) k.push_back(alphabet[next() % alphabet.size()]);
    return k;
  };
  for (int round = 0; round < 4000; ++round) {
    // Two messages whose area and subject share a long common start.
    std::string common = key(next() % 20);
    // A terminator in the shared start would end both keys there and hide the random tails, so
    // each one becomes an ordinary letter. The start has up to 19 bytes, enough to put the first
    // difference in the third word.
    for (char& c : common)
      if (c == 0 || c == 1 || c == '\n' || c == '\r') c = 'x';
    std::string areas[2], subjects[2];
    for (int m = 0; m < 2; ++m) {
      areas[m] = common + key(next() % 12);
      subjects[m] = common + key(next() % 12);
      // Each key is cut at its first NUL, the byte that closes a stored field. The other
      // terminators stay, so a key may end in the middle of its string.
      for (auto* f : {&areas[m], &subjects[m]}) {
        size_t nul = f->find('\0');
        if (nul != std::string::npos) f->resize(nul);
      }
    }
    std::string buffer;
    IndexEntry e[2];
    for (int m = 0; m < 2; ++m) {
      testlib::MessageSpec spec;
      spec.subject = subjects[m];
      // Up to two extra bytes vary the room behind the key, and with it the point where the
      // comparison passes from whole words to single bytes. Where the tag has no terminator they
      // become part of the key, which the reference result sees too.
      spec.text = "AREA:" + areas[m] + std::string(next() % 3, 'q');
      std::string bytes = testlib::make_message(spec);
      e[m].start = static_cast<uint32_t>(buffer.size());
      e[m].length = static_cast<uint32_t>(bytes.size());
      // Counted back from the end: the text with its NUL, then the subject with its NUL. This
      // needs no knowledge of the fields in front.
      const size_t subject_at = bytes.size() - spec.text.size() - 1 - spec.subject.size() - 1;
      e[m].subject = e[m].start + static_cast<uint32_t>(subject_at);
      e[m].area = e[m].start + static_cast<uint32_t>(bytes.size() - spec.text.size() - 1 + 5);
      e[m].date = 1;
      buffer += bytes;
    }
    // Taken only once both messages are appended, since appending may move the buffer.
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
    // The byte-wise functions serve as reference. They take no end pointer and stop at the NUL
    // that closes each field at the latest.
    int want = compare_key(b + e[0].area, b + e[1].area);
    if (want == 0) want = compare_key_nocase(b + e[0].subject, b + e[1].subject);
    int got = compare_messages(b, e[0], e[1]);
    // When both keys tie, the equal dates leave the decision to the identifier keys, which the
    // reference does not cover.
    if (want != 0) {
      ASSERT_EQ(got, want) << round;
    }
  }
}

// Whatever follows a common terminator is never looked at, wherever the
// terminator falls inside a compared word.
TEST(OrderingKeys, CommonTerminatorAtEveryPlaceOfAWord) {
  for (const char terminator : {'\r', '\n', '\x01'}) {
    // Sixteen places put the terminator at each byte of the first word and of the second.
    for (size_t at = 0; at < 16; ++at) {
      const std::string lead(at, 'x');
      std::string buffer;
      IndexEntry e[2];
      for (int m = 0; m < 2; ++m) {
        testlib::MessageSpec spec;
        // The tails contradict the dates: reading past the terminator would put the first message
        // last, while its earlier date puts it first. Twelve bytes of tail also keep the word with
        // the terminator inside the message, so it is compared as a whole word.
        spec.subject = lead + terminator + (m == 0 ? "zzzzzzzzzzzz" : "aaaaaaaaaaaa");
        spec.text = "AREA:" + lead + terminator + (m == 0 ? "zzzzzzzzzzzz" : "aaaaaaaaaaaa");
        std::string bytes = testlib::make_message(spec);
        e[m].start = static_cast<uint32_t>(buffer.size());
        e[m].length = static_cast<uint32_t>(bytes.size());
        e[m].subject =
            e[m].start + static_cast<uint32_t>(bytes.size() - spec.text.size() - 1 - spec.subject.size() - 1);
        e[m].area = e[m].start + static_cast<uint32_t>(bytes.size() - spec.text.size() - 1 + 5);
        e[m].date = m == 0 ? 1 : 2;  // only the date may decide
        buffer += bytes;
      }
      const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
      // -1 can come only from date 1 against 2, after area and subject have both compared equal.
      EXPECT_EQ(compare_messages(b, e[0], e[1]), -1) << at << " " << int(terminator);
      EXPECT_EQ(compare_messages(b, e[1], e[0]), 1) << at << " " << int(terminator);
    }
  }
}

}  // namespace ombra
