// Hostile and malformed input through the real binary, case by case: each
// run must end as a user would expect, leave only inputs as they were and
// well-formed packets behind, and lose no message that the rules keep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "files.h"
#include "packets.h"

namespace {

using testlib::MessageSpec;
using testlib::TempDir;

const std::string kPacket = "00000001.PKT";

// A netmail message of exactly `length` bytes (at least 51).
std::string sized_message(size_t length, const std::string& subject = "Hello") {
  MessageSpec m;
  m.subject = subject.substr(0, 5);
  m.subject.resize(5, '_');
  m.text = std::string(length - 51, 'x');
  return testlib::make_message(m);
}

std::string netmail(const std::string& subject) {
  MessageSpec m;
  m.subject = subject;
  return testlib::make_message(m);
}

std::string with(const std::function<void(MessageSpec&)>& change) {
  MessageSpec m;
  change(m);
  return testlib::make_message(m);
}

std::string packet(const std::vector<std::string>& messages) { return testlib::make_packet({}, messages); }

// The directory of the run, one outside it, and what was written.
struct Scene {
  TempDir dir;
  TempDir outside;
  std::map<std::string, std::string> written;

  void put(const std::string& name, const std::string& data) {
    dir.write(name, data);
    written[name] = data;
  }
  void link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
  }
};

struct BadInputCase {
  std::string name;
  std::function<void(Scene&)> setup;
  std::vector<std::string> args;
  int exit_code = 0;
  std::vector<std::string> console;      // texts the console must show
  std::vector<std::string> kept;         // messages the merged packets must hold, and nothing else
  std::vector<std::string> quarantined;  // messages the quarantine packets must hold
  std::vector<std::string> untouched;    // files that must stay as written
  std::vector<std::string> after;        // every entry of the directory afterwards
  std::function<void(const Scene&, const testlib::RunResult&)> check;  // anything further
};

bool is_quarantine(const std::string& name) {
  const std::string ext = name.substr(name.rfind('.') + 1);
  return ext == "bad" || (ext.size() == 3 && ext[0] == 'b' && isdigit(static_cast<unsigned char>(ext[1])));
}

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, EndsAsExpectedAndLosesNothing) {
  const BadInputCase& c = GetParam();
  Scene s;
  c.setup(s);
  const testlib::RunResult r = testlib::run_program(OMBRA_BINARY, c.args, s.dir.path());
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  for (const std::string& text : c.console) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;

  std::vector<std::string> after = c.after;
  std::sort(after.begin(), after.end());
  ASSERT_EQ(s.dir.list(), after) << r.err;
  for (const std::string& name : c.untouched) EXPECT_EQ(s.dir.read(name), s.written.at(name)) << name;

  std::multiset<std::string> kept, quarantined;
  for (const std::string& name : after) {
    struct stat st {};
    ASSERT_EQ(lstat(s.dir.file(name).c_str(), &st), 0);
    if (!S_ISREG(st.st_mode) || name == "AREAS.BBS") continue;
    if (std::find(c.untouched.begin(), c.untouched.end(), name) != c.untouched.end()) continue;
    testlib::ParsedPacket p;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(s.dir.read(name), &p, &error)) << name << ": " << error;
    for (const auto& m : p.messages) (is_quarantine(name) ? quarantined : kept).insert(m.bytes);
  }
  EXPECT_TRUE(kept == std::multiset<std::string>(c.kept.begin(), c.kept.end()))
      << kept.size() << " messages in the packets, " << c.kept.size() << " expected";
  EXPECT_TRUE(quarantined == std::multiset<std::string>(c.quarantined.begin(), c.quarantined.end()))
      << quarantined.size() << " messages quarantined, " << c.quarantined.size() << " expected";
  if (c.check) c.check(s, r);
}

// A case of one packet that the run takes: `kept` and `quarantined` are its
// messages, in any order.
BadInputCase one_packet(const std::string& name, const std::vector<std::string>& messages,
                        const std::vector<std::string>& kept, const std::vector<std::string>& quarantined,
                        const std::vector<std::string>& console) {
  BadInputCase c;
  c.name = name;
  c.setup = [messages](Scene& s) { s.put(kPacket, packet(messages)); };
  c.kept = kept;
  c.quarantined = quarantined;
  c.console = console;
  c.after = {kPacket};
  if (!quarantined.empty()) c.after.push_back("00000001.bad");
  return c;
}

// A case whose files the run must leave exactly as they are.
BadInputCase left_alone(const std::string& name, const std::string& file, const std::string& data,
                        const std::vector<std::string>& args, int exit_code,
                        const std::vector<std::string>& console) {
  BadInputCase c;
  c.name = name;
  c.setup = [file, data](Scene& s) { s.put(file, data); };
  c.args = args;
  c.exit_code = exit_code;
  c.console = console;
  c.untouched = {file};
  c.after = {file};
  return c;
}

// Messages that fill the master buffer (4 MiB less 64 KiB of headroom) up to
// one byte below its limit, so that the next message is the last one begun.
std::vector<std::string> fill_to_last_start() {
  std::vector<std::string> m;
  for (int i = 0; i < 62; ++i) m.push_back(sized_message(65536, "f" + std::to_string(i)));
  m.push_back(sized_message(65535, "last"));
  return m;
}

std::vector<BadInputCase> cases() {
  std::vector<BadInputCase> v;
  const std::string good = netmail("good");

  {
    // Begun one byte below the limit, 64 KiB + 1 byte end exactly at the end
    // of the buffer.
    std::vector<std::string> m = fill_to_last_start();
    m.push_back(sized_message(65537, "big"));
    m.push_back(good);
    v.push_back(one_packet("message_of_64k_plus_1_at_the_last_start", m, m, {},
                           {"Master buffer: 4128768", "64 msgs: ", "1 msgs: "}));
  }
  {
    // One byte more does not fit there: the load is written first.
    std::vector<std::string> m = fill_to_last_start();
    m.push_back(sized_message(65538, "big"));
    m.push_back(good);
    v.push_back(one_packet("message_of_64k_plus_2_is_given_back", m, m, {}, {"63 msgs: ", "2 msgs: "}));
  }
  {
    const std::string huge = sized_message(5 << 20, "huge");
    v.push_back(one_packet("message_of_5_mib_is_copied_straight", {good, huge, netmail("after")},
                           {good, huge, netmail("after")}, {},
                           {"1 msgs: Sorting.. Writing.. Killing completed sources... Continuing.\r\n"}));
  }
  {
    // The filter knows the first 511 bytes of a tag.
    const std::string tag = std::string(300, 'a') + std::string(300, 'B');
    const std::string listed = std::string(300, 'A') + std::string(211, 'B');
    const std::string long_tag = testlib::echo_message(tag, "long", "01 Jan 99  10:00:00");
    const std::string other = testlib::echo_message(std::string(600, 'c'), "other", "01 Jan 99  10:00:00");
    BadInputCase c;
    c.name = "area_tag_of_600_bytes";
    c.setup = [=](Scene& s) {
      s.put("AREAS.BBS", "areas\r\npath " + listed + " 2:5020/1\r\n");
      s.put(kPacket, packet({long_tag, other, good}));
    };
    c.console = {"Total fidonet areas: 1\r\n"};
    c.kept = {long_tag, good};
    c.after = {"AREAS.BBS", kPacket};
    v.push_back(c);
  }
  {
    // The strings of the last message run to the end of the file.
    std::string cut = good.substr(0, 34) + "a name and no end of string in sight";
    BadInputCase c;
    c.name = "strings_without_nul_to_the_end_of_file";
    c.setup = [=](Scene& s) {
      s.put(kPacket, testlib::make_header() + good + good + cut);
      s.dir.set_mtime(kPacket, 1600000000);  // cut short long ago, not still being written
    };
    c.console = {"Truncated message at offset " + std::to_string(58 + 2 * good.size()) + " dropped\r\n"};
    c.kept = {good, good};
    c.after = {kPacket};
    v.push_back(c);
  }
  {
    testlib::HeaderSpec h;
    h.type = 0x0102;
    v.push_back(left_alone("packet_type_0x02_0x01_is_not_a_packet", kPacket, testlib::make_packet(h, {good}), {}, 0,
                           {"0 files to process.\r\n", "No files to process.\r\n"}));
  }
  {
    const std::string odd = with([](MessageSpec& m) { m.type_high = 1; });
    v.push_back(one_packet("message_type_0x02_0x01_is_quarantined", {odd, good}, {good}, {odd},
                           {"Quarantined message at offset 58 of 00000001.PKT (message type)\r\n"}));
  }
  {
    const std::string to36 = with([](MessageSpec& m) { m.to = std::string(36, 't'); });
    const std::string from36 = with([](MessageSpec& m) { m.from = std::string(36, 'f'); });
    const std::string subject72 = with([](MessageSpec& m) { m.subject = std::string(72, 's'); });
    const std::string at_limits = with([](MessageSpec& m) {
      m.to = std::string(35, 't');
      m.from = std::string(35, 'f');
      m.subject = std::string(71, 's');
    });
    v.push_back(one_packet("names_of_36_and_subject_of_72_are_quarantined", {to36, at_limits, from36, subject72},
                           {at_limits}, {to36, from36, subject72},
                           {"Quarantined message at offset 58 of 00000001.PKT (header fields too long)\r\n"}));
  }
  {
    const std::string no_nul = with([](MessageSpec& m) {
      m.date = "01 Jan 99  10:00:00 X";
      m.date_raw = true;
    });
    v.push_back(one_packet("date_field_without_nul_is_quarantined", {good, no_nul}, {good}, {no_nul},
                           {"Quarantined message at offset " + std::to_string(58 + good.size()) +
                            " of 00000001.PKT (date field)\r\n"}));
  }
  {
    // Every name of the group's quarantine packets is taken: the next one
    // takes a free name of eight hexadecimal digits.
    const std::string odd = with([](MessageSpec& m) { m.type_high = 1; });
    BadInputCase c = one_packet("every_quarantine_name_taken", {odd, good}, {good}, {odd}, {});
    std::vector<std::string> taken{"00000001.bad"};
    for (int i = 0; i < 100; ++i) taken.push_back("00000001.b" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    c.setup = [=](Scene& s) {
      for (const std::string& name : taken) s.put(name, "taken");
      s.put(kPacket, packet({odd, good}));
    };
    c.untouched = taken;
    c.after = taken;
    c.after.push_back(kPacket);
    c.after.push_back("00000000.bad");
    v.push_back(c);
  }
  v.push_back(left_alone("file_of_exactly_58_bytes", kPacket, testlib::make_header(), {}, 0,
                         {"No files to process.\r\n"}));
  v.push_back(left_alone("file_of_0_bytes", kPacket, "", {}, 0, {"No files to process.\r\n"}));
  {
    BadInputCase c;
    c.name = "directory_named_like_a_packet";
    c.setup = [=](Scene& s) {
      ASSERT_EQ(mkdir(s.dir.file("X.PKT").c_str(), 0755), 0);
      s.put(kPacket, packet({good}));
    };
    c.console = {"1 files to process.\r\n"};
    c.kept = {good};
    c.after = {kPacket, "X.PKT"};
    c.check = [](const Scene& s, const testlib::RunResult&) {
      struct stat st {};
      ASSERT_EQ(lstat(s.dir.file("X.PKT").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    };
    v.push_back(c);
  }
  {
    // A link into another directory is neither read nor moved nor deleted.
    const std::string outside_packet = packet({netmail("outside")});
    BadInputCase c;
    c.name = "symbolic_link_to_a_packet_outside";
    c.setup = [=](Scene& s) {
      s.outside.write("target.PKT", outside_packet);
      s.link("X.PKT", s.outside.file("target.PKT"));
      s.put(kPacket, packet({good}));
    };
    c.console = {"1 files to process.\r\n"};
    c.kept = {good};
    c.after = {kPacket, "X.PKT"};
    c.check = [=](const Scene& s, const testlib::RunResult&) {
      char target[4096] = {};
      ASSERT_GT(readlink(s.dir.file("X.PKT").c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), s.outside.file("target.PKT"));
      EXPECT_EQ(s.outside.read("target.PKT"), outside_packet);
      EXPECT_EQ(s.outside.list(), std::vector<std::string>{"target.PKT"});
    };
    v.push_back(c);
  }
  {
    // Opening a FIFO would wait for a writer that never comes.
    BadInputCase c;
    c.name = "fifos_named_like_a_packet_and_like_areas_bbs";
    c.setup = [=](Scene& s) {
      ASSERT_EQ(mkfifo(s.dir.file("X.PKT").c_str(), 0644), 0);
      ASSERT_EQ(mkfifo(s.dir.file("AREAS.BBS").c_str(), 0644), 0);
      s.put(kPacket, packet({good}));
    };
    c.console = {"No AREAS.BBS found, message filter OFF\r\n", "1 files to process.\r\n"};
    c.kept = {good};
    c.after = {"AREAS.BBS", kPacket, "X.PKT"};
    c.check = [](const Scene& s, const testlib::RunResult&) {
      for (const char* name : {"X.PKT", "AREAS.BBS"}) {
        struct stat st {};
        ASSERT_EQ(lstat(s.dir.file(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
      }
    };
    v.push_back(c);
  }
  for (bool dangling : {false, true}) {
    // The merged packet's name is taken by a link: the group is not built,
    // and the link's target is never written.
    BadInputCase c;
    c.name = dangling ? "dangling_symbolic_link_named_like_the_merged_packet"
                      : "symbolic_link_named_like_the_merged_packet";
    c.setup = [=](Scene& s) {
      if (!dangling) s.outside.write("victim", "precious");
      s.link("00000001.new", s.outside.file("victim"));
      s.put(kPacket, packet({good}));
    };
    c.console = {"Error creating 00000001.new\r\n"};
    c.exit_code = 3;  // the run could not do its work
    c.untouched = {kPacket};
    c.after = {kPacket, "00000001.new"};
    c.check = [=](const Scene& s, const testlib::RunResult&) {
      char target[4096] = {};
      ASSERT_GT(readlink(s.dir.file("00000001.new").c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), s.outside.file("victim"));
      if (dangling) {
        EXPECT_TRUE(s.outside.list().empty());
      } else {
        EXPECT_EQ(s.outside.read("victim"), "precious");
      }
    };
    v.push_back(c);
  }
  {
    // Read in pieces of 2047 bytes, each piece a line of its own.
    std::string line = "a ECHO1 ";
    line.resize(2047, 'z');
    line += " b ECHO2 ";
    line.resize(4094, 'z');
    line += " c ECHO3 ";
    line.resize(4998, 'z');
    line += "\r\n";
    const std::string e1 = testlib::echo_message("ECHO1", "one", "01 Jan 99  10:00:00");
    const std::string e2 = testlib::echo_message("ECHO2", "two", "01 Jan 99  10:00:00");
    const std::string e3 = testlib::echo_message("ECHO3", "three", "01 Jan 99  10:00:00");
    const std::string e4 = testlib::echo_message("ECHO4", "four", "01 Jan 99  10:00:00");
    BadInputCase c;
    c.name = "areas_bbs_line_of_5000_bytes";
    c.setup = [=](Scene& s) {
      ASSERT_EQ(line.size(), 5000u);
      s.put("AREAS.BBS", "areas\r\n" + line);
      s.put(kPacket, packet({e1, e2, e3, e4, good}));
    };
    c.console = {"Total fidonet areas: 3\r\n"};
    c.kept = {e1, e2, e3, good};
    c.after = {"AREAS.BBS", kPacket};
    v.push_back(c);
  }
  {
    BadInputCase c;
    c.name = "areas_bbs_of_10001_areas";
    c.setup = [=](Scene& s) {
      std::string areas = "areas\r\n";
      for (int i = 0; i < 10001; ++i) areas += "path AREA" + std::to_string(i) + " 2:5020/1\r\n";
      s.put("AREAS.BBS", areas);
      s.put(kPacket, packet({good}));
    };
    c.exit_code = 254;
    c.console = {"Maximum AREAS.BBS limit is 10000 areas.  Aborting.\r\n"};
    c.untouched = {"AREAS.BBS", kPacket};
    c.after = {"AREAS.BBS", kPacket};
    c.check = [](const Scene&, const testlib::RunResult& r) {
      EXPECT_EQ(r.err.find("Getting directory"), std::string::npos);
    };
    v.push_back(c);
  }
  {
    // Echoed whole, and refused whole: it is neither an option nor a directory.
    const std::string arg(200, 'x');
    BadInputCase c = left_alone("argument_of_200_characters", kPacket, packet({good}), {arg}, 1,
                                {"Not a directory or option: " + arg + "\r\n"});
    c.check = [=](const Scene&, const testlib::RunResult& r) {
      EXPECT_NE(r.out.find("\n1 - " + arg + "\n"), std::string::npos) << r.out;
    };
    v.push_back(c);
  }
  const std::string packet_with_good = packet({good});
  // An option of 200 characters is examined by its first 127.
  v.push_back(left_alone("extension_option_of_200_characters", kPacket, packet_with_good,
                         {"/e=" + std::string(197, 'q')}, 1,
                         {"Invalid extension: " + std::string(124, 'Q') + "\r\n"}));
  v.push_back(left_alone("extension_of_71_characters", kPacket, packet_with_good, {"/e=" + std::string(71, 'e')}, 1,
                         {"Invalid extension: " + std::string(71, 'E') + "\r\n"}));
  {
    const std::string ext(70, 'Q');
    BadInputCase c;
    c.name = "extension_of_70_characters";
    c.setup = [=](Scene& s) { s.put("00000001." + ext, packet({good})); };
    c.args = {"/e=" + std::string(70, 'q')};
    c.kept = {good};
    c.after = {"00000001." + ext};
    v.push_back(c);
  }
  v.push_back(left_alone("extension_leaving_the_directory", kPacket, packet_with_good, {"/e=../x"}, 1,
                         {"Invalid extension: ./X\r\n"}));
  v.push_back(left_alone("extension_new", kPacket, packet_with_good, {"/e=NEW"}, 1, {"Invalid extension: NEW\r\n"}));
  v.push_back(left_alone("extension_kll", kPacket, packet_with_good, {"-e=.kll"}, 1, {"Invalid extension: KLL\r\n"}));
  v.push_back(left_alone("extension_bad", kPacket, packet_with_good, {"/E:Bad"}, 1, {"Invalid extension: BAD\r\n"}));
  const std::vector<std::tuple<std::string, std::string, std::string>> odd_names = {
      {"name_with_bytes_above_0x7f", "\xC3\x84" "bc.pkt", "\xC3\x84" "BC.PKT"},
      {"name_that_is_not_utf8", "\xFF\xFE" "ab.pkt", "\xFF\xFE" "AB.PKT"}};
  for (const auto& odd : odd_names) {
    const std::string name = std::get<1>(odd), merged = std::get<2>(odd);
    // Upper-casing changes ASCII letters only; the group ends under the name
    // as built.
    const std::string second = netmail("second");
    BadInputCase c;
    c.name = std::get<0>(odd);
    c.setup = [=](Scene& s) { s.put(name, packet({good, second})); };
    c.console = {"1 files to process.\r\n"};
    c.kept = {good, second};
    c.after = {merged};
    v.push_back(c);
  }
  for (bool empty_packet : {true, false}) {
    // A file of at most 60 bytes bears the merged packet's name: an empty
    // packet holds no message and is replaced; another program's file of
    // that size is not, and the run ends with 3.
    BadInputCase c;
    c.name =
        empty_packet ? "empty_packet_named_like_the_merged_packet" : "small_foreign_file_named_like_the_merged_packet";
    const std::string small = empty_packet ? testlib::make_packet({}, {}) : std::string(60, 'n');
    c.setup = [=](Scene& s) {
      s.put("00000001.new", small);
      s.put(kPacket, packet({good}));
    };
    if (empty_packet) {
      c.kept = {good};
      c.after = {kPacket};
    } else {
      c.console = {"Error creating 00000001.new\r\n"};
      c.exit_code = 3;
      c.untouched = {kPacket, "00000001.new"};
      c.after = {kPacket, "00000001.new"};
    }
    v.push_back(c);
  }
  {
    // Other software's files with the extensions of merged packets and
    // consumed sources are not packets: left alone, without a message.
    BadInputCase c;
    c.name = "foreign_new_and_kll_files_are_left_alone";
    c.setup = [=](Scene& s) {
      s.put("nodelist.new", std::string(200, 'n'));
      s.put("fileecho.kll", std::string(200, 'f'));
      s.put(kPacket, packet({good}));
    };
    c.kept = {good};
    c.untouched = {"nodelist.new", "fileecho.kll"};
    c.after = {kPacket, "nodelist.new", "fileecho.kll"};
    c.check = [](const Scene&, const testlib::RunResult& r) {
      EXPECT_EQ(r.err.find("Recovered"), std::string::npos) << r.err;
    };
    v.push_back(c);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<BadInputCase>& i) { return i.param.name; });

}  // namespace
