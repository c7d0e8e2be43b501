// ombra-make-corpus: writes a deterministic directory of type-2 packets for
// benchmarks and experiments. The same options and seed give the same bytes,
// names and last-write times on every machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Turns command line options into a directory of synthetic mail packets and, on request, an area
// list that names part of the areas used. Options are parsed and normalised first, then a Corpus
// builds its tables of areas and packet groups, writes the area list, and only then composes
// packets, since the listed counter depends on that list. Nearly all variety comes from one
// generator shared by the tables, the packet loop and the message composer, so adding, removing or
// reordering a draw changes everything generated after it. The list writer has a separate
// generator. Errors end the process at once with exit code 2, leaving the files written so far in
// place.
const char kUsage[] =
    "usage: ombra-make-corpus --dir DIR [options]\n"
    "\n"
    "Writes a deterministic spool of FTS-0001 type-2 packets into DIR (created\n"
    "when missing; existing files of the same names are replaced).\n"
    "\n"
    "  --dir DIR            output directory (required)\n"
    "  --seed N             random seed (default 1)\n"
    "  --packets N          number of packet files (default 100)\n"
    "  --messages MIN-MAX   messages per packet, uniform (default 20-60)\n"
    "  --groups N           distinct packet headers; packets are spread over\n"
    "                       them (default 6)\n"
    "  --areas N            echomail areas in use (default 300); traffic is\n"
    "                       skewed, a few areas carry most messages\n"
    "  --body MIN-MAX       bytes of body text per message, uniform, before\n"
    "                       kludges, origin, SEEN-BY and PATH (default 300-1500)\n"
    "  --netmail PERCENT    share of netmail messages (default 3)\n"
    "  --replies PERCENT    share of subjects written as \"Re: ...\" (default 45)\n"
    "  --threads N          subjects per area (default 40)\n"
    "  --large PERMILLE     messages whose body is drawn from --large-body\n"
    "                       instead (default 0)\n"
    "  --large-body MIN-MAX body bytes of those (default 20000-60000)\n"
    "  --areas-bbs N        also write AREAS.BBS with N area lines (default 0:\n"
    "                       no file); at most N lines name areas in use, the\n"
    "                       rest name areas that never occur\n"
    "  --listed FRACTION    share of the areas in use that AREAS.BBS lists\n"
    "                       (default 0.5)\n"
    "  --ext EXT            packet extension (default PKT)\n"
    "  --mtime-start EPOCH  last-write time of the first packet, seconds since\n"
    "                       1970 (default 1719792000, 2024-07-01 00:00 UTC)\n"
    "  --mtime-step SECS    later packets are this much newer each (default 2)\n"
    "  --quiet              no summary line\n"
    "  --help               this text\n"
    "\n"
    "Packet names are eight upper-case hexadecimal digits. Message dates lie\n"
    "shortly before the last-write time of their packet. Every message keeps\n"
    "within the header field limits other software enforces (names up to 35\n"
    "bytes, subjects up to 71, a NUL inside the date field).\n"
    "\n"
    "On success one line goes to standard output:\n"
    "  packets=P messages=M echomail=E listed=L bytes=B\n"
    "where L counts the messages that pass the AREAS.BBS filter (netmail and\n"
    "listed areas; M when no AREAS.BBS is written) and B is the total size of\n"
    "the packet files.\n";

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // Advances the state by a fixed odd step and scrambles a copy of it. Only the sum is kept, so
  // the sequence depends on the seed and on the number of calls alone.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  uint64_t range(uint64_t lo, uint64_t hi) { return hi <= lo ? lo : lo + next() % (hi - lo + 1); }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd. The
  // result can be 0 but never reaches 1, which pick_area relies on.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // Uses up one draw whatever p is. With p at 0 the answer is always false, and from 100 up always
  // true, because unit() stays below 1.
  bool percent(double p) { return unit() * 100.0 < p; }

 private:
  uint64_t state_;
};

// Both ends are inclusive. parse_range refuses hi below lo, and equal ends mean a fixed value.
struct Range {
  uint64_t lo, hi;
};

// The defaults are repeated in the text of kUsage, so a change here needs the same change there.
struct Options {
  std::string dir;
  uint64_t seed = 1;
  uint64_t packets = 100;
  Range messages{20, 60};
  uint64_t groups = 6;
  uint64_t areas = 300;
  Range body{300, 1500};
  double netmail = 3;
  double replies = 45;
  uint64_t threads = 40;
  uint64_t large_permille = 0;
  Range large_body{20000, 60000};
  uint64_t areas_bbs = 0;
  double listed = 0.5;
  std::string ext = "PKT";
  int64_t mtime_start = 1719792000;
  int64_t mtime_step = 2;
  bool quiet = false;
};

// Does not return, so callers can go on without handling the failed case. The detail and its colon
// appear only when a detail is given.
[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "ombra-make-corpus: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::exit(2);
}

// Accepts a whole decimal number and nothing after it. An empty text leaves end at text, and an
// overflow shows only in errno, which is therefore cleared first. The minus sign needs its own
// test because strtoull accepts it and wraps the value around.
uint64_t parse_count(const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text || *end || text[0] == '-') fail("bad number for", option);
  return v;
}

// Unlike parse_count this allows a minus sign, so packets can be dated before 1970 or grow older
// with each step.
int64_t parse_signed(const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno || end == text || *end) fail("bad number for", option);
  return v;
}

// Refuses negative values but sets no upper limit. A percentage above 100 acts as 100 in
// Rng::percent, and parse_options caps the listed share itself.
double parse_real(const char* option, const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end || v < 0) fail("bad value for", option);
  return v;
}

// Splits at the first dash: "20-60" gives 20 and 60, while "500" without a dash gives 500 for both
// ends. An empty half, as in "20-" or "-60", fails in parse_count.
Range parse_range(const char* option, const char* text) {
  std::string s(text);
  size_t dash = s.find('-');
  if (dash == std::string::npos) {
    uint64_t v = parse_count(option, text);
    return {v, v};
  }
  Range r{parse_count(option, s.substr(0, dash).c_str()), parse_count(option, s.substr(dash + 1).c_str())};
  if (r.hi < r.lo) fail("empty range for", option);
  return r;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Handled before the value is looked for, because this option takes none and would otherwise
    // swallow the next argument.
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    std::string value;
    // Both "--seed=5" and "--seed 5" are accepted. Only the first equals sign separates, so a
    // value may contain more of them.
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else {
      if (i + 1 >= argc) fail("missing value for", a);
      value = argv[++i];
    }
    const char* v = value.c_str();
    // Taken only after the value has been cut off, since assigning to the string could invalidate
    // an earlier pointer. Messages then name the bare option.
    const char* opt = a.c_str();
    if (a == "--dir") o.dir = value;
    else if (a == "--seed") o.seed = parse_count(opt, v);
    else if (a == "--packets") o.packets = parse_count(opt, v);
    else if (a == "--messages") o.messages = parse_range(opt, v);
    else if (a == "--groups") o.groups = parse_count(opt, v);
    else if (a == "--areas") o.areas = parse_count(opt, v);
    else if (a == "--body") o.body = parse_range(opt, v);
    else if (a == "--netmail") o.netmail = parse_real(opt, v);
    else if (a == "--replies") o.replies = parse_real(opt, v);
    else if (a == "--threads") o.threads = parse_count(opt, v);
    else if (a == "--large") o.large_permille = parse_count(opt, v);
    else if (a == "--large-body") o.large_body = parse_range(opt, v);
    else if (a == "--areas-bbs") o.areas_bbs = parse_count(opt, v);
    else if (a == "--listed") o.listed = parse_real(opt, v);
    else if (a == "--ext") o.ext = value;
    else if (a == "--mtime-start") o.mtime_start = parse_signed(opt, v);
    else if (a == "--mtime-step") o.mtime_step = parse_signed(opt, v);
    else fail("unknown option", a + " (see --help)");
  }
  if (o.dir.empty()) fail("--dir is required (see --help)");
  // Zero would break later arithmetic: run() draws a group from 0 to groups - 1, pick_area starts
  // from the last index of the weights, and message() takes a remainder by the number of subjects.
  // One is the smallest count that works for all three.
  if (o.groups == 0) o.groups = 1;
  if (o.areas == 0) o.areas = 1;
  if (o.threads == 0) o.threads = 1;
  // A share above 1 would make write_areas_bbs ask for more areas than exist and index past the
  // end of its order table.
  if (o.listed > 1) o.listed = 1;
  // The extension becomes part of a file name, and a slash in it would point to another directory.
  if (o.ext.empty() || o.ext.find('/') != std::string::npos) fail("bad extension", o.ext);
  return o;
}

// Adding, removing or moving an entry changes the generated text for a given seed, because words()
// picks by index. The same holds for the tables below that pick() reads.
const char* const kWords[] = {
    "the",     "a",        "node",    "mail",     "packet",  "echo",     "point",    "boss",     "modem",
    "line",    "call",     "poll",    "system",   "sysop",   "link",     "hub",      "net",      "zone",
    "area",    "message",  "reply",   "quote",    "thread",  "topic",    "issue",    "problem",  "question",
    "answer",  "works",    "broken",  "again",    "today",   "yesterday", "tomorrow", "night",   "morning",
    "and",     "or",       "but",     "not",      "with",    "without",  "for",      "from",     "to",
    "in",      "on",       "at",      "by",       "about",   "after",    "before",   "since",    "until",
    "is",      "was",      "will",    "would",    "could",   "should",   "must",     "can",      "may",
    "have",    "has",      "had",     "do",       "does",    "did",      "get",      "got",      "make",
    "we",      "you",      "they",    "he",       "she",     "it",       "this",     "that",     "these",
    "disk",    "drive",    "memory",  "buffer",   "config",  "setup",    "version",  "update",   "patch",
    "tosser",  "mailer",   "editor",  "script",   "batch",   "queue",    "spool",    "inbound",  "outbound",
    "nodelist", "segment", "fidonet", "network",  "route",   "routing",  "bundle",   "archive",  "file",
    "very",    "quite",    "rather",  "really",   "just",    "only",     "still",    "already",  "never",
    "good",    "bad",      "new",     "old",      "fast",    "slow",     "big",      "small",    "long",
    "think",   "know",     "see",     "read",     "write",   "send",     "receive",  "forward",  "keep",
    "why",     "how",      "what",    "when",     "where",   "who",      "which",    "because",  "so",
    "weather", "music",    "books",   "movies",   "hardware", "software", "linux",   "dos",      "radio",
    "station", "antenna",  "cable",   "power",    "supply",  "board",    "card",     "port",     "speed",
};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

const char* const kFirstNames[] = {"Alex", "Boris", "Clara", "Dmitry", "Elena", "Frank", "Galina", "Hans",
                                   "Irina", "Jurgen", "Kirill", "Lena",  "Mikhail", "Nina", "Oleg",  "Pavel",
                                   "Roman", "Sergey", "Tatiana", "Uwe", "Viktor", "Walter", "Yuri",  "Zoya"};
const char* const kLastNames[] = {"Ivanov", "Petrov",  "Sidorov", "Schmidt", "Muller",  "Kuznetsov",
                                  "Smirnov", "Popov",  "Volkov",  "Novak",   "Horvath", "Lebedev",
                                  "Kozlov",  "Morozov", "Fischer", "Weber",  "Sokolov", "Pavlov"};
const char* const kTagPrefixes[] = {"RU", "SU", "FIDO", "NET", "Z2", "R50", "ENG", "LOCAL", "N5020", "SPB"};
const char* const kTagWords[] = {"COMP", "LINUX", "OS2", "DOS", "HARDWARE", "MODEM", "SYSOP", "TALK", "HUMOR",
                                 "MUSIC", "BOOKS", "RADIO", "NODELIST", "FTN", "DEVEL", "CHAT", "AUTO", "SPORT",
                                 "MOVIES", "NEWS", "PHOTO", "TRAVEL", "GAMES", "HELP", "TEST", "ADMIN"};
const char* const kBoards[] = {"Night Owl Station", "Cellar BBS",   "The Lighthouse", "Radio Shack Point",
                               "Frost Line",        "Old Bridge",   "Quiet Harbour",  "Second Floor"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The table size is deduced from the array type, so a table can grow without a count to maintain.
// Each call uses one draw.
template <size_t N>
const char* pick(Rng& rng, const char* const (&table)[N]) {
  return table[rng.next() % N];
}

// Joins random words until the next one would pass max_len, or, once more than half the length is
// filled, until a one in four chance stops it. With max_len 50 that chance begins at 26
// characters, so lengths vary without many very short phrases.
std::string words(Rng& rng, size_t max_len) {
  std::string s;
  for (;;) {
    const char* w = kWords[rng.next() % kWordCount];
    size_t add = std::strlen(w) + (s.empty() ? 0 : 1);
    if (s.size() + add > max_len) break;
    if (!s.empty()) s += ' ';
    s += w;
    if (s.size() > max_len / 2 && rng.range(0, 3) == 0) break;
  }
  // Reached only when the first word drawn was already too long. The longest word has nine
  // letters, so the limits of 40 and more used here never lead to it.
  if (s.empty()) s = "hello";
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string person(Rng& rng) { return std::string(pick(rng, kFirstNames)) + " " + pick(rng, kLastNames); }

struct Address {
  unsigned zone, net, node;
};

// Days since 1970-01-01 to a civil date, without time zones.
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 1 March of year 0. Years that begin in March have the leap day at their end, so
  // month lengths follow one formula. Day 0 becomes 719468, which is era 4, day 135080 of it, year
  // 369 of the era and day 306 of that year: 1 January 1970.
  z += 719468;
  // An era is 400 years or 146097 days, after which the calendar repeats. The adjustment for
  // negative values makes the division round down, which keeps the day of the era from 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days counted so far before dividing by 365; without that, the last days of
  // long stretches would fall into the following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and every five of them from there have 153 days. Day 306 gives
  // (1530 + 2) / 153 = 10, which is January. January and February belong to the next calendar
  // year, hence the 1 added to the year at the end.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Splits seconds since 1970 into UTC fields without the C library's time zone handling, so the TZ
// setting of the machine has no influence.
Civil civil(int64_t t) {
  Civil c;
  // Rounds down for times before 1970 as well, so the rest is never negative. For t = -1 the day
  // is -1 and the rest 86399, which reads as 23:59:59 on 31 December 1969.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t rest = t - days * 86400;
  civil_from_days(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

// "01 Jan 99  10:00:00", 19 characters.
std::string fts_date(int64_t t) {
  Civil c = civil(t);
  char buf[32];
  // The remainders hold each number to two digits, so the text has a fixed width whatever the
  // input. Adding 100 before the second remainder keeps the year from going negative; 2024 prints
  // as 24.
  std::snprintf(buf, sizeof buf, "%02u %s %02d  %02u:%02u:%02u", c.day % 100, kMonths[(c.month - 1) % 12],
                ((c.year % 100) + 100) % 100, c.hour % 100, c.minute % 100, c.second % 100);
  return buf;
}

// Writes the low byte first on any host and drops bits above the sixteenth. 5020, or 0x139C,
// becomes the bytes 9C 13.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

// Messages of an area draw from this fixed set of subjects, which is what makes them form threads.
struct Area {
  std::string tag;
  std::vector<std::string> subjects;
};

// The vectors starting with "area" share one index, and so do those starting with "group". run()
// fills them before the first packet, and the four counters add up over the whole run for the
// summary line.
struct Corpus {
  Options o;
  Rng rng;
  std::vector<Area> areas;
  std::vector<double> area_weights;  // cumulative
  std::vector<bool> area_listed;
  std::vector<Address> group_orig, group_dest;
  std::vector<std::string> group_password;
  uint64_t messages = 0, echomail = 0, listed = 0, bytes = 0;

  explicit Corpus(const Options& opts) : o(opts), rng(opts.seed * 0x2545F4914F6CDD1DULL + 7) {}

  // The generator is a parameter because areas in use and filler lines of AREAS.BBS draw from
  // different ones. A tag may repeat, so callers check it against their set of used tags. Below
  // index 100 the number is skipped without a draw.
  static std::string make_tag(Rng& r, uint64_t i) {
    std::string t = pick(r, kTagPrefixes);
    t += '.';
    t += pick(r, kTagWords);
    if (r.range(0, 2) == 0) {
      t += '.';
      t += pick(r, kTagWords);
    }
    if (i >= 100 && r.range(0, 1) == 0) t += std::to_string(i % 97);
    return t;
  }

  void make_areas(std::set<std::string>& used) {
    for (uint64_t i = 0; i < o.areas; ++i) {
      std::string tag;
      for (int tries = 0;; ++tries) {
        tag = make_tag(rng, i);
        // The first 21 tries use plain tags. After that the area's index is appended, and since no
        // other tag ends in a dot and that number, the loop is sure to finish even when the word
        // combinations run out.
        if (tries > 20) {
          tag += '.';
          tag += std::to_string(i);
        }
        if (used.insert(tag).second) break;
      }
      Area a;
      a.tag = tag;
      // A limit of 50 leaves room for a reply prefix within the 71 bytes a subject may have.
      for (uint64_t s = 0; s < o.threads; ++s) a.subjects.push_back(words(rng, 50));
      areas.push_back(std::move(a));
    }
    // Zipf-like traffic: area i weighs 1 / (i + 1).
    double sum = 0;
    // Stores running sums, then scales them so that the last is exactly 1. Three areas give 1, 1.5
    // and 1.833, scaled to about 0.545, 0.818 and 1: the first area gets more than half of the
    // traffic.
    for (uint64_t i = 0; i < o.areas; ++i) {
      sum += 1.0 / static_cast<double>(i + 1);
      area_weights.push_back(sum);
    }
    for (double& w : area_weights) w /= sum;
    // Without an AREAS.BBS every area counts as listed. Otherwise all start as unlisted and
    // write_areas_bbs marks its choice.
    area_listed.assign(o.areas, o.areas_bbs == 0);
  }

  // Binary search for the first running sum that is not below the draw. With sums 0.545, 0.818 and
  // 1, a draw of 0.7 narrows to index 1. The last sum is 1 and the draw is below 1, so an index is
  // always found.
  size_t pick_area() {
    double u = rng.unit();
    size_t lo = 0, hi = area_weights.size() - 1;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (area_weights[mid] < u) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Groups differ in the sending node, 100, 107, 114 and so on, and every second one has a
  // password. The remainder by 100 keeps that password at four characters for the group numbers
  // used, well inside the eight-byte header field.
  void make_groups() {
    for (uint64_t g = 0; g < o.groups; ++g) {
      group_orig.push_back({2, 5020, static_cast<unsigned>(100 + g * 7)});
      group_dest.push_back({2, 5020, 1});
      char pw[9];
      std::snprintf(pw, sizeof pw, "PW%02u", static_cast<unsigned>(g % 100));
      group_password.push_back(g % 2 ? pw : "");
    }
  }

  // Builds the fixed header of 58 bytes: twelve 16-bit fields, two single bytes, eight of
  // password, two zones and 20 zero bytes. Readers find fields by offset, so the order and widths
  // must stay as they are.
  std::string packet_header(uint64_t group, int64_t when) {
    std::string h;
    const Address& from = group_orig[group];
    const Address& to = group_dest[group];
    Civil c = civil(when);
    put16(h, from.node);
    put16(h, to.node);
    put16(h, static_cast<unsigned>(c.year));
    put16(h, c.month - 1);  // the packet's month counts from 0
    put16(h, c.day);
    put16(h, c.hour);
    put16(h, c.minute);
    put16(h, c.second);
    put16(h, 0);  // baud
    put16(h, 2);  // packet type
    put16(h, from.net);
    put16(h, to.net);
    h += static_cast<char>(0xFE);  // product code
    h += static_cast<char>(1);     // serial number
    std::string pw = group_password[group];
    // Pads with NUL bytes to the full field width; a shorter password would shift all fields after
    // it.
    pw.resize(8, '\0');
    h += pw;
    put16(h, from.zone);
    put16(h, to.zone);
    h.append(20, '\0');
    return h;
  }

  // Appends whole lines until at least target bytes are added, so the body can exceed the target
  // by part of a line. A target of 0 adds nothing. Lines end in a carriage return alone, as in
  // packed messages.
  void body_lines(std::string& text, size_t target, bool reply, const std::string& quoted_from) {
    std::string initials;
    for (char ch : quoted_from)
      if (ch >= 'A' && ch <= 'Z') initials += ch;
    // The text already holds control lines and perhaps a greeting, which do not count towards the
    // target.
    size_t start = text.size();
    while (text.size() - start < target) {
      // About a quarter of a reply's lines are quotes. For "Boris Petrov" the line starts with "
      // BP> ", five characters, which leaves 65 for words. Other messages skip the draw.
      bool quote = reply && rng.range(0, 3) == 0;
      std::string line = quote ? " " + initials + "> " : "";
      line += words(rng, 70 - line.size());
      if (rng.range(0, 2) == 0) line += '.';
      text += line;
      text += '\r';
      if (rng.range(0, 6) == 0) text += '\r';
    }
  }

  // Gives one to three lines for consecutive net numbers. Each grows until it has at least 72
  // characters, so the last number may take it to 76 before the carriage return.
  std::string seen_by(unsigned net) {
    std::string out;
    std::string line;
    size_t lines = rng.range(1, 3);
    for (size_t l = 0; l < lines; ++l) {
      line = "SEEN-BY: ";
      line += std::to_string(net + l);
      line += '/';
      bool first = true;
      while (line.size() < 72) {
        if (!first) line += ' ';
        line += std::to_string(rng.range(1, 9999));
        first = false;
      }
      out += line + "\r";
    }
    return out;
  }

  // Appends one packed message to `out`.
  void message(std::string& out, int64_t when, uint64_t packet_index, uint64_t serial) {
    const bool netmail = rng.percent(o.netmail);
    // Netmail belongs to no area. The 0 is a placeholder that is not used as an index, since each
    // use of area is guarded by the netmail test.
    size_t area = netmail ? 0 : pick_area();
    // A braced list is evaluated left to right, so the net is drawn before the node with any
    // compiler.
    Address orig{2, static_cast<unsigned>(rng.range(5000, 5099)), static_cast<unsigned>(rng.range(1, 999))};
    Address dest{2, 5020, 1};
    const bool reply = rng.percent(o.replies);
    std::string from = person(rng);
    std::string to = netmail || reply ? person(rng) : "All";
    if (!netmail && !reply && rng.range(0, 9) == 0) to = "Sysop";
    std::string subject;
    if (netmail) subject = words(rng, 40);
    else subject = areas[area].subjects[rng.next() % areas[area].subjects.size()];
    if (reply) subject = (rng.range(0, 9) == 0 ? "RE: " : "Re: ") + subject;
    // Generated subjects are at most 54 bytes with their prefix. The cut upholds the limit should
    // the lengths above grow.
    if (subject.size() > 71) subject.resize(71);
    // Replies to one thread often come the same minute; ties are broken by
    // the message identifier.
    int64_t t = when - static_cast<int64_t>(rng.range(0, 3 * 86400));
    // One message in 16 has its seconds set to zero, so 23:59:59 becomes 23:59:00 and equal dates
    // turn up more often.
    if (rng.range(0, 15) == 0) t -= t % 60;

    std::string text;
    text.reserve(2048);
    char kludge[96];
    // The AREA line must be the first of the text, because it is what tells echomail from netmail.
    // Netmail carries its zones in an INTL line instead, destination first.
    if (!netmail) {
      text += "AREA:" + areas[area].tag + "\r";
    } else {
      std::snprintf(kludge, sizeof kludge, "\x01INTL %u:%u/%u %u:%u/%u\r", dest.zone, dest.net, dest.node, orig.zone,
                    orig.net, orig.node);
      text += kludge;
    }
    // The identifier comes from the packet and message numbers, not from a draw. Multiplying by an
    // odd constant maps different 32-bit inputs to different results: message 1 of packet 0 gives
    // 9e3779b1, message 0 of packet 1 gives 9b100000.
    std::snprintf(kludge, sizeof kludge, "\x01MSGID: %u:%u/%u %08x\r", orig.zone, orig.net, orig.node,
                  static_cast<unsigned>(((packet_index << 20) ^ serial) * 2654435761ULL));
    text += kludge;
    if (reply) {
      std::snprintf(kludge, sizeof kludge, "\x01REPLY: %u:%u/%u %08x\r", dest.zone,
                    static_cast<unsigned>(rng.range(5000, 5099)), static_cast<unsigned>(rng.range(1, 999)),
                    static_cast<unsigned>(rng.next()));
      text += kludge;
    }
    text += "\x01PID: Quill 2.3\r";
    text += "\x01TZUTC: 0300\r";
    if (rng.range(0, 1)) text += "\x01CHRS: CP866 2\r";
    // With a share of 0 the test stops before the draw. Turning large messages on therefore shifts
    // the random sequence even for those that stay small.
    bool large = o.large_permille > 0 && rng.range(0, 999) < o.large_permille;
    size_t body = static_cast<size_t>(large ? rng.range(o.large_body.lo, o.large_body.hi)
                                            : rng.range(o.body.lo, o.body.hi));
    if (reply) text += "Hello " + to.substr(0, to.find(' ')) + "!\r\r";
    body_lines(text, body, reply, to);
    // Echomail ends with the tear line, origin, SEEN-BY and PATH in that order. Netmail has a Via
    // line instead, stamped with the packet's time and not the message's.
    if (!netmail) {
      text += "--- Quill 2.3\r";
      std::snprintf(kludge, sizeof kludge, " * Origin: %s (%u:%u/%u)\r", pick(rng, kBoards), orig.zone, orig.net,
                    orig.node);
      text += kludge;
      text += seen_by(orig.net);
      std::snprintf(kludge, sizeof kludge, "\x01PATH: %u/%u 5020/1\r", orig.net, orig.node);
      text += kludge;
    } else {
      std::snprintf(kludge, sizeof kludge, "\x01Via 2:5020/1 @%04d%02u%02u.%02u%02u%02u\r", civil(when).year,
                    civil(when).month, civil(when).day, civil(when).hour, civil(when).minute, civil(when).second);
      text += kludge;
    }

    // The packed message starts with seven 16-bit fields, followed by a date of fixed width and
    // three strings that end in NUL: addressee, sender and subject. The text comes last and its
    // NUL marks the end of the message.
    put16(out, 2);
    put16(out, orig.node);
    put16(out, dest.node);
    put16(out, orig.net);
    put16(out, dest.net);
    put16(out, netmail ? 0x0101 : 0);  // private, local
    put16(out, 0);
    std::string date = fts_date(t);
    // Nineteen characters of date and one NUL fill the 20-byte field.
    date.resize(20, '\0');
    out += date;
    out += to.substr(0, 35);
    out += '\0';
    out += from.substr(0, 35);
    out += '\0';
    out += subject;
    out += '\0';
    out += text;
    out += '\0';

    ++messages;
    if (!netmail) ++echomail;
    // Netmail passes any area filter, so it counts without looking at the area table.
    if (netmail || area_listed[area]) ++listed;
  }

  // Uses a generator of its own, so that the packets come out the same with
  // or without AREAS.BBS.
  void write_areas_bbs(std::set<std::string>& used) {
    Rng r(o.seed * 0x9E3779B97F4A7C15ULL + 11);
    // The areas in use that are listed: a fixed share, chosen at random.
    std::vector<size_t> order(areas.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A Fisher-Yates shuffle: each position from the last down swaps with a random one at or below
    // it. The first entries of order are then a random choice without repeats.
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.next() % i]);
    // Adding 0.5 rounds to the nearest whole number: 5 areas at a share of 0.5 give 3. The number
    // of lines asked for is an upper limit on top.
    size_t want = static_cast<size_t>(static_cast<double>(areas.size()) * o.listed + 0.5);
    if (want > o.areas_bbs) want = static_cast<size_t>(o.areas_bbs);
    std::vector<std::string> lines;
    for (size_t i = 0; i < want; ++i) {
      area_listed[order[i]] = true;
      lines.push_back(areas[order[i]].tag);
    }
    // Fills the remaining lines with tags no message uses. The suffix with the running number sets
    // them apart, and the set shared with make_areas confirms it.
    for (uint64_t i = 0; lines.size() < o.areas_bbs; ++i) {
      std::string tag = make_tag(r, i + 1000) + ".X" + std::to_string(i);
      if (used.insert(tag).second) lines.push_back(tag);
    }
    // Mixes the areas in use with the filler, which would otherwise all stand at the end.
    for (size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[r.next() % i]);

    std::string path = o.dir + "/AREAS.BBS";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot create", path);
    std::fputs("2:5020/1 ! Sysop\n", f);
    std::fputs("; area tag links\n", f);
    for (const std::string& tag : lines) {
      std::string lower = tag;
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch == '.') ch = '_';
      }
      std::fprintf(f, "/var/spool/ftn/msgbase/%s %s 2:5020/%u 2:5020/%u\n", lower.c_str(), tag.c_str(),
                   static_cast<unsigned>(r.range(1, 999)), static_cast<unsigned>(r.range(1, 999)));
    }
    // Closing flushes what is still buffered, so a write error may show only here.
    if (std::fclose(f) != 0) fail("cannot write", path);
  }

  void run() {
    // An existing directory is fine, but missing parents are not created.
    if (::mkdir(o.dir.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create directory", o.dir);
    std::set<std::string> used;
    make_areas(used);
    make_groups();
    // AREAS.BBS first, so that the listed counts are known while writing.
    if (o.areas_bbs > 0) write_areas_bbs(used);

    std::set<uint32_t> names;
    std::string packet;
    // One buffer of 1 MiB serves all files in turn. It is declared outside the loop so that it
    // outlives each stream using it, and each file is closed before the next takes it over.
    std::vector<char> io(1 << 20);
    for (uint64_t p = 0; p < o.packets; ++p) {
      // With the defaults packet 3 is dated 1719792000 + 3 * 2 = 1719792006. The same value goes
      // into the header, bounds the message dates and becomes the file time.
      const int64_t when = o.mtime_start + static_cast<int64_t>(p) * o.mtime_step;
      uint32_t name;
      // Draws again until the name is new to this run, since a repeated one would overwrite an
      // earlier packet.
      do name = static_cast<uint32_t>(rng.next());
      while (!names.insert(name).second);
      char file[96];
      std::snprintf(file, sizeof file, "%08X.%s", name, o.ext.c_str());
      const std::string path = o.dir + "/" + file;
      const uint64_t group = rng.range(0, o.groups - 1);
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) fail("cannot create", path);
      // Has to come before the first write to the stream.
      std::setvbuf(f, io.data(), _IOFBF, io.size());
      packet = packet_header(group, when);
      uint64_t count = rng.range(o.messages.lo, o.messages.hi);
      for (uint64_t m = 0; m < count; ++m) {
        message(packet, when, p, m);
        // Hands over finished data at 1 MiB, so memory use does not grow with the number of
        // messages in a packet. The check sits between messages, so one large message can take the
        // string past that size.
        if (packet.size() >= (1 << 20)) {
          if (std::fwrite(packet.data(), 1, packet.size(), f) != packet.size()) fail("cannot write", path);
          bytes += packet.size();
          packet.clear();
        }
      }
      // Two zero bytes stand where the next message's type would be and end the packet. They are
      // needed even when it has no messages.
      packet.append(2, '\0');
      if (std::fwrite(packet.data(), 1, packet.size(), f) != packet.size()) fail("cannot write", path);
      bytes += packet.size();
      if (std::fclose(f) != 0) fail("cannot write", path);
      // The times are set after the close, because a later flush would replace them with the
      // current time.
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
      times[0].tv_nsec = times[1].tv_nsec = 0;
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("cannot set the time of", path);
    }
    if (!o.quiet)
      std::printf("packets=%" PRIu64 " messages=%" PRIu64 " echomail=%" PRIu64 " listed=%" PRIu64 " bytes=%" PRIu64
                  "\n",
                  o.packets, messages, echomail, listed, bytes);
  }
};

}  // namespace

// Returning 0 means that everything was written, since each checked failure leaves through fail().
int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  Corpus corpus(o);
  corpus.run();
  return 0;
}
