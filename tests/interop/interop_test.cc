// Ombra among other FidoNet software: packets written by crashwrite are
// merged by ombra, and crashmail tosses the originals and ombra's output into
// *.MSG areas; what it imports must be the same messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "files.h"
#include "packets.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using testlib::TempDir;

const std::vector<std::string> kAreas = {"FIDO.TEST", "LOCAL.CHAT", "R50.SYSOP"};

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool ends_with_nocase(const std::string& name, const std::string& ext) {
  if (name.size() < ext.size()) return false;
  return std::equal(ext.rbegin(), ext.rend(), name.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

using testlib::upper;

void copy_files(const TempDir& from, const TempDir& to) {
  for (const std::string& name : from.list()) to.write(name, from.read(name));
}

// Shows control bytes so that a difference between messages can be read.
std::string visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The parts of a stored *.MSG message that come from the packet: the names,
// subject and date, the addresses, the attribute and the text. Reply links,
// the read count and the stamps of the message base are left out.
std::string stored_message(const std::string& data) {
  if (data.size() < 190) return "(short message file)";
  auto field = [&](size_t at, size_t width) { return std::string(data.c_str() + at, strnlen(data.c_str() + at, width)); };
  auto u16 = [&](size_t at) {
    return std::to_string(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8);
  };
  std::string text(data.c_str() + 190, strnlen(data.c_str() + 190, data.size() - 190));
  return "from " + field(0, 36) + " | to " + field(36, 36) + " | subject " + field(72, 72) + " | date " +
         field(144, 20) + " | " + u16(172) + "/" + u16(168) + " -> " + u16(174) + "/" + u16(166) + " | attr " +
         u16(186) + " | " + visible(text);
}

using AreaMessages = std::map<std::string, std::multiset<std::string>>;

struct Tossed {
  AreaMessages areas;  // NETMAIL, BAD and every echomail area, each present
  std::string output;  // what crashmail printed
  std::vector<std::string> refused;  // packets it renamed to .bad
  int exit_code = -1;
};

// A day of the week and one letter or digit, any case.
bool is_bundle_name(const std::string& name) {
  static const char* const kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  if (name.size() < 5 || name[name.size() - 4] != '.') return false;
  const std::string day = upper(name.substr(name.size() - 3, 2));
  return std::any_of(std::begin(kDays), std::end(kDays), [&](const char* d) { return day == d; }) &&
         std::isalnum(static_cast<unsigned char>(name.back()));
}

// Tosses the *.pkt files of `packets` (any letter case) with a throw-away
// crashmail set-up whose node is 2:5020/2. With `unzip`, the bundles go to
// crashmail too, which unpacks them with that program.
Tossed toss(const std::string& crashmail, const TempDir& packets, const std::string& unzip = "") {
  TempDir work;
  const std::string w = work.path();
  std::vector<std::string> bases = {"NETMAIL", "BAD"};
  bases.insert(bases.end(), kAreas.begin(), kAreas.end());
  for (const char* d : {"in", "out", "tmp", "msg"}) fs::create_directory(w + "/" + d);
  std::string prefs = "SYSOP \"Test Sysop\"\nLOGFILE \"" + w + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + w +
                      "/dupes\" 1000\nDUPEMODE IGNORE\nINBOUND \"" + w + "/in\"\nOUTBOUND \"" + w +
                      "/out\"\nTEMPDIR \"" + w + "/tmp\"\nCREATEPKTDIR \"" + w + "/tmp\"\nPACKETDIR \"" + w +
                      "/out\"\nSTATSFILE \"" + w + "/stats\"\nNOROUTE\nAKA 2:5020/2\nDOMAIN \"FidoNet\"\n";
  if (!unzip.empty()) prefs += "PACKER \"ZIP\" \"/bin/false %a %f\" \"" + unzip + " -j %a\" \"PK\"\n";
  for (const std::string& b : bases) {
    fs::create_directory(w + "/msg/" + b);
    prefs += std::string(b == "NETMAIL" ? "NETMAIL" : "AREA") + " \"" + b + "\" 2:5020/2 MSG \"" + w + "/msg/" + b +
             "\"\n";
  }
  work.write("crashmail.prefs", prefs);
  for (const std::string& name : packets.list())
    if (ends_with_nocase(name, ".pkt") || (!unzip.empty() && is_bundle_name(name)))
      work.write("in/" + name, packets.read(name));

  Tossed t;
  const auto r = testlib::run_program(crashmail, {"SETTINGS", w + "/crashmail.prefs", "TOSS", "NOSECURITY"}, w);
  t.exit_code = r.exit_code;
  t.output = r.out + r.err;
  for (const auto& e : fs::directory_iterator(w + "/in"))
    if (ends_with_nocase(e.path().filename().string(), ".bad")) t.refused.push_back(e.path().filename().string());
  for (const std::string& b : bases) {
    auto& stored = t.areas[b];
    for (const auto& e : fs::directory_iterator(w + "/msg/" + b)) {
      if (!ends_with_nocase(e.path().filename().string(), ".msg")) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      stored.insert(stored_message(s.str()));
    }
  }
  return t;
}

size_t count(const AreaMessages& a) {
  size_t n = 0;
  for (const auto& [area, messages] : a) n += messages.size();
  return n;
}

// Messages that one toss stored and the other did not, area by area; empty
// when both stored the same.
std::string difference(const AreaMessages& got, const AreaMessages& want) {
  std::string out;
  std::set<std::string> names;
  for (const auto& [area, _] : got) names.insert(area);
  for (const auto& [area, _] : want) names.insert(area);
  static const std::multiset<std::string> kNone;
  for (const std::string& area : names) {
    const auto& g = got.count(area) ? got.at(area) : kNone;
    const auto& w = want.count(area) ? want.at(area) : kNone;
    std::vector<std::string> extra, missing;
    std::set_difference(g.begin(), g.end(), w.begin(), w.end(), std::back_inserter(extra));
    std::set_difference(w.begin(), w.end(), g.begin(), g.end(), std::back_inserter(missing));
    for (const auto& m : extra) out += area + ": unexpected: " + m + "\n";
    for (const auto& m : missing) out += area + ": missing: " + m + "\n";
  }
  return out;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    crashmail_ = find_in_path("crashmail");
    crashwrite_ = find_in_path("crashwrite");
    if (crashmail_.empty() || crashwrite_.empty())
      GTEST_SKIP() << "crashmail and crashwrite are not installed (Debian package crashmail)";
  }

  struct Posting {
    std::string area;  // empty for netmail
    std::string subject;
    std::string from_node;  // of the message and of the packet
  };

  // Writes one message with crashwrite into `dir` and returns the name of
  // the packet it made (crashwrite names them in lower case, after the time
  // and the packets already there).
  std::string post(const TempDir& dir, const Posting& p, int serial) {
    TempDir stage;
    stage.write("text", "Message " + std::to_string(serial) + " about " + p.subject +
                            "\nA second line with a code page 437 byte: J\x81rgen\n");
    std::vector<std::string> args = {"DIR",         dir.path(),  "FROMNAME",  "Poster " + std::to_string(serial),
                                     "FROMADDR",    p.from_node, "TOADDR",    "2:5020/2",
                                     "SUBJECT",     p.subject,   "TEXT",      stage.file("text"),
                                     "PKTFROMADDR", p.from_node, "PKTTOADDR", "2:5020/2"};
    if (p.area.empty()) {
      args.insert(args.end(), {"TONAME", "Test Sysop"});
    } else {
      args.insert(args.end(), {"TONAME", "All", "AREA", p.area, "ORIGIN", "Interop test"});
    }
    const std::vector<std::string> before = dir.list();
    const auto r = testlib::run_program(crashwrite_, args, stage.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> made;
    for (const std::string& name : dir.list())
      if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
    EXPECT_EQ(made.size(), 1u) << "crashwrite should write one packet";
    return made.empty() ? std::string() : made[0];
  }

  // Several areas and netmail under two packet headers: the packets of
  // 2:5020/1 form one group, those of 2:5020/3 another.
  void write_spool(const TempDir& dir) {
    const std::vector<Posting> postings = {
        {"FIDO.TEST", "Zebra", "2:5020/1"},      {"LOCAL.CHAT", "Coffee", "2:5020/1"},
        {"FIDO.TEST", "Re: Plans", "2:5020/1"},  {"", "Netmail one", "2:5020/1"},
        {"R50.SYSOP", "12: Nodelist", "2:5020/1"}, {"FIDO.TEST", "Plans", "2:5020/1"},
        {"LOCAL.CHAT", "Re: Coffee", "2:5020/1"}, {"R50.SYSOP", "Nodelist", "2:5020/1"},
        {"", "Netmail two", "2:5020/1"},          {"FIDO.TEST", "Other node", "2:5020/3"},
        {"LOCAL.CHAT", "Tea", "2:5020/3"},        {"", "Netmail three", "2:5020/3"},
        {"FIDO.TEST", "Another", "2:5020/3"},
    };
    for (const Posting& p : postings) post(dir, p, serial_++);
  }

  testlib::RunResult run_ombra(const TempDir& dir, const std::vector<std::string>& args = {}) {
    auto r = testlib::run_program(OMBRA_BINARY, args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

  // Every packet ombra leaves is well-formed, by the strict reading of the
  // test helpers and by ombra-dump.
  void expect_well_formed_packets(const TempDir& dir) {
    for (const std::string& name : dir.list()) {
      if (!ends_with_nocase(name, ".pkt")) continue;
      EXPECT_EQ(name, upper(name)) << "merged packets are named in upper case";
      testlib::ParsedPacket p;
      std::string error;
      EXPECT_TRUE(testlib::parse_packet(dir.read(name), &p, &error)) << name << ": " << error;
      const auto d = testlib::run_program(OMBRA_DUMP_BINARY, {name}, dir.path());
      EXPECT_EQ(d.exit_code, 0) << d.out << d.err;
    }
  }

  void expect_clean_toss(const Tossed& t) {
    EXPECT_EQ(t.exit_code, 0) << t.output;
    EXPECT_TRUE(t.refused.empty()) << t.output;
    EXPECT_EQ(t.output.find("Renaming"), std::string::npos) << t.output;
    EXPECT_TRUE(t.areas.at("BAD").empty()) << t.output;
  }

  std::string crashmail_, crashwrite_;
  int serial_ = 1;
};

TEST_F(Interop, MergedPacketsTossToTheSameMessages) {
  TempDir spool, original;
  write_spool(spool);
  copy_files(spool, original);
  run_ombra(spool);
  EXPECT_EQ(spool.list().size(), 2u) << "one packet per packet header";
  expect_well_formed_packets(spool);

  const Tossed before = toss(crashmail_, original);
  const Tossed after = toss(crashmail_, spool);
  expect_clean_toss(before);
  expect_clean_toss(after);
  EXPECT_EQ(count(before.areas), 13u) << before.output;
  EXPECT_EQ(difference(after.areas, before.areas), "");
}

// Echomail arrives in ARCmail bundles: crashmail unpacking and tossing them
// itself stores the same messages as ombra --unpack followed by crashmail
// tossing the merged packets.
TEST_F(Interop, UnpackedBundlesTossToTheSameMessagesAsTheBundles) {
  const std::string unzip = find_in_path("unzip");
  if (unzip.empty()) GTEST_SKIP() << "unzip is not installed; crashmail needs it to unpack bundles";
  TempDir packets, spool, original;
  write_spool(packets);
  // Two packets stay bare; the others travel in bundles of four.
  std::vector<std::string> names = packets.list();
  std::vector<testlib::BundleMember> members;
  int bundle = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < 2) {
      spool.write(names[i], packets.read(names[i]));
      continue;
    }
    members.push_back({names[i], packets.read(names[i])});
    if (members.size() == 4 || i + 1 == names.size()) {
      char name[16];
      std::snprintf(name, sizeof name, bundle % 2 ? "0000%04x.we%d" : "0000%04X.TH%d", 0xB0 + bundle, bundle);
      spool.write(name, testlib::make_zip(members));
      members.clear();
      ++bundle;
    }
  }
  copy_files(spool, original);
  const auto r = run_ombra(spool, {"--unpack"});
  for (const std::string& name : original.list())
    if (is_bundle_name(name)) {
      EXPECT_NE(r.err.find("Unpacked " + name + ": "), std::string::npos) << r.err;
      EXPECT_FALSE(spool.exists(name));
    }
  EXPECT_EQ(spool.list().size(), 2u) << "one packet per packet header";
  expect_well_formed_packets(spool);

  const Tossed before = toss(crashmail_, original, unzip);
  const Tossed after = toss(crashmail_, spool);
  expect_clean_toss(before);
  expect_clean_toss(after);
  EXPECT_EQ(count(before.areas), 13u) << before.output;
  EXPECT_EQ(difference(after.areas, before.areas), "");
}

TEST_F(Interop, AreaListKeepsListedAreasAndNetmail) {
  TempDir spool, original;
  write_spool(spool);
  copy_files(spool, original);
  spool.write("AREAS.BBS", "Interop test node\r\n; comment\r\n/var/msg/fido FIDO.TEST 2:5020/1\r\n/var/msg/r50 R50.SYSOP\r\n");
  run_ombra(spool);
  expect_well_formed_packets(spool);

  const Tossed before = toss(crashmail_, original);
  const Tossed after = toss(crashmail_, spool);
  expect_clean_toss(after);
  AreaMessages expected = before.areas;
  expected["LOCAL.CHAT"].clear();
  ASSERT_FALSE(before.areas.at("LOCAL.CHAT").empty());
  ASSERT_FALSE(before.areas.at("NETMAIL").empty());
  EXPECT_EQ(difference(after.areas, expected), "");
}

TEST_F(Interop, DamagedInputStillTossesCleanly) {
  TempDir spool, parts, reference;
  write_spool(spool);
  copy_files(spool, reference);

  // Six more messages of the first group, taken apart to build damaged packets.
  std::vector<testlib::ParsedMessage> m;
  std::string header;
  for (int i = 0; i < 6; ++i) {
    const std::string name = post(parts, {kAreas[i % 3], "Part " + std::to_string(i), "2:5020/1"}, serial_++);
    testlib::ParsedPacket p;
    std::string error;
    ASSERT_TRUE(testlib::parse_packet(parts.read(name), &p, &error)) << error;
    ASSERT_EQ(p.messages.size(), 1u);
    header = p.header;
    m.push_back(p.messages[0]);
    if (i != 3) reference.write("ffff" + name.substr(4), parts.read(name));  // message 3 is cut below and lost
  }

  // Messages other tossers refuse: fields over FTS-0001's limits, a type word
  // that is not 2, a date field without NUL.
  auto refused = [](auto change) {
    testlib::MessageSpec s;
    s.from = "Damaged";
    s.to = "All";
    s.subject = "Refused";
    s.date = "22 Dec 26  03:06:22";
    s.text = "AREA:FIDO.TEST\rrefused\r";
    change(s);
    return testlib::make_message(s);
  };
  const std::vector<std::string> bad = {
      refused([](testlib::MessageSpec& s) { s.to = std::string(36, 't'); }),
      refused([](testlib::MessageSpec& s) { s.from = std::string(40, 'f'); }),
      refused([](testlib::MessageSpec& s) { s.subject = std::string(72, 's'); }),
      refused([](testlib::MessageSpec& s) { s.type_high = 1; }),
      refused([](testlib::MessageSpec& s) {
        s.date = "22 Dec 26  03:06:22 X";
        s.date_raw = true;
      }),
  };
  const std::string term(2, '\0');
  const std::string stray = "GARBAGE\x01\xFF\x7F";  // no byte 2
  spool.write("0badf001.pkt", header + m[0].bytes + stray + m[1].bytes + term);
  spool.write("0badf002.pkt", header + m[2].bytes + m[3].bytes.substr(0, m[3].bytes.size() / 2));
  spool.set_mtime("0badf002.pkt", 1600000000);  // cut short long ago, not still being written
  std::string limits = header + m[4].bytes;
  for (const std::string& b : bad) limits += b;
  spool.write("0badf003.pkt", limits + m[5].bytes + term);

  // Each of them alone makes crashmail refuse its packet.
  TempDir refused_alone;
  for (size_t i = 0; i < bad.size(); ++i)
    refused_alone.write("0000000" + std::to_string(i) + ".pkt", header + bad[i] + term);
  EXPECT_EQ(toss(crashmail_, refused_alone).refused.size(), bad.size());

  const auto r = run_ombra(spool);
  EXPECT_NE(r.err.find("Resynchronizing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Truncated message"), std::string::npos) << r.err;
  expect_well_formed_packets(spool);

  // The refused messages wait, unchanged and in reading order, in the
  // quarantine packet of the first group.
  std::vector<std::string> others;
  for (const std::string& name : spool.list())
    if (!ends_with_nocase(name, ".pkt")) others.push_back(name);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(ends_with_nocase(others[0], ".bad")) << others[0];
  testlib::ParsedPacket q;
  std::string error;
  ASSERT_TRUE(testlib::parse_packet(spool.read(others[0]), &q, &error)) << error;
  // The group's header: the creation time (bytes 4 to 17) is the oldest packet's.
  EXPECT_EQ(q.header.substr(0, 4), header.substr(0, 4));
  EXPECT_EQ(q.header.substr(18), header.substr(18));
  ASSERT_EQ(q.messages.size(), bad.size());
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(q.messages[i].bytes, bad[i]) << "refused message " << i;

  const Tossed expected = toss(crashmail_, reference);
  const Tossed after = toss(crashmail_, spool);
  expect_clean_toss(expected);
  expect_clean_toss(after);
  EXPECT_EQ(difference(after.areas, expected.areas), "");
}

}  // namespace
