#include "platform/name_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace ombra {
namespace {

std::vector<std::string> in_order(const NameTable& t) {
  std::vector<std::string> names;
  NameTable::Entry e;
  for (NameTable::Position at = 0, end = t.end(); t.next(at, end, &e);) names.emplace_back(e.name);
  return names;
}

std::vector<std::string> spellings(const NameTable& t, const std::string& name) {
  std::vector<std::string> all;
  t.for_each_spelling(name, [&all](std::string_view s) { all.emplace_back(s); });
  std::sort(all.begin(), all.end());
  return all;
}

TEST(NameTable, FindsEverySpellingIgnoringCaseAndKeepsTheListingOrder) {
  NameTable t;
  for (const char* n : {"b.pkt", "A.PKT", "a.pkt", "A.Pkt", "dir"}) t.add(n, std::string(n) != "dir");
  EXPECT_EQ(spellings(t, "a.PKT"), (std::vector<std::string>{"A.PKT", "A.Pkt", "a.pkt"}));
  EXPECT_EQ(spellings(t, "C.PKT"), std::vector<std::string>{});
  EXPECT_TRUE(t.contains("A.Pkt"));
  EXPECT_FALSE(t.contains("a.Pkt"));  // exactly so
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.regular_count(), 4u);

  ASSERT_TRUE(t.remove("A.PKT"));
  EXPECT_FALSE(t.remove("A.PKT"));
  EXPECT_FALSE(t.remove("dIr"));  // only the exact spelling goes
  t.add("c.new", true);
  EXPECT_EQ(in_order(t), (std::vector<std::string>{"b.pkt", "a.pkt", "A.Pkt", "dir", "c.new"}));
  EXPECT_EQ(spellings(t, "A.PKT"), (std::vector<std::string>{"A.Pkt", "a.pkt"}));
  EXPECT_EQ(t.regular_count(), 4u);
}

// A rename to a name of the same length (BASE.PKT to BASE.kll) keeps the
// entry's place and room; any other goes to the end.
TEST(NameTable, RenameKeepsThePlaceOfANameOfTheSameLength) {
  NameTable t;
  for (const char* n : {"a.pkt", "b.pkt", "c.pkt"}) t.add(n, true);
  ASSERT_TRUE(t.rename("b.pkt", "B.kll"));
  ASSERT_TRUE(t.rename("a.pkt", "a.longer"));
  EXPECT_FALSE(t.rename("b.pkt", "x"));
  EXPECT_EQ(in_order(t), (std::vector<std::string>{"B.kll", "c.pkt", "a.longer"}));
  EXPECT_EQ(spellings(t, "b.KLL"), std::vector<std::string>{"B.kll"});
  EXPECT_EQ(spellings(t, "B.PKT"), std::vector<std::string>{});
  EXPECT_EQ(t.size(), 3u);
}

// A walk takes the end first: what is added during it lies beyond, what is
// removed ahead of it is passed over.
TEST(NameTable, AWalkPassesOverRemovedEntriesAndStopsAtItsEnd) {
  NameTable t;
  for (const char* n : {"1", "2", "3"}) t.add(n, true);
  const NameTable::Position end = t.end();
  NameTable::Position at = 0;
  NameTable::Entry e;
  ASSERT_TRUE(t.next(at, end, &e));
  EXPECT_EQ(e.name, "1");
  t.remove("2");
  t.add("4", true);
  ASSERT_TRUE(t.next(at, end, &e));
  EXPECT_EQ(e.name, "3");
  EXPECT_FALSE(t.next(at, end, &e));
}

// A spool of many thousand names, most of them consumed pass by pass: the
// lookups stay right through index growth, tombstones and compaction.
TEST(NameTable, ManyNamesThroughRemovalsAndCompaction) {
  NameTable t;
  auto name = [](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "%08X.PKT", i);
    return std::string(n);
  };
  constexpr int kNames = 20000;
  for (int i = 0; i < kNames; ++i) t.add(name(i), true);
  for (int i = 0; i < kNames; i += 3) ASSERT_TRUE(t.remove(name(i)));
  for (int i = 0; i < kNames; i += 3) t.add(name(i) + ".kll", true);
  t.compact();
  EXPECT_FALSE(t.worth_compacting());
  for (int i = 0; i < kNames; ++i) {
    const std::string lower = [&] {
      std::string s = name(i);
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    EXPECT_EQ(spellings(t, lower).size(), i % 3 ? 1u : 0u) << lower;
    EXPECT_EQ(t.contains(name(i) + ".kll"), i % 3 == 0);
  }
  const std::vector<std::string> order = in_order(t);
  ASSERT_EQ(order.size(), t.size());
  EXPECT_EQ(order.front(), name(1));
  EXPECT_EQ(order.back(), name((kNames - 1) / 3 * 3) + ".kll");
}

// Every source of a spool consumed (renamed to its .kll name), then its
// .new installed under a packet name: renames of the same length leave gone
// slots in the index, which must not fill it, or a lookup of an absent name
// would never end. The sizes are those that fill the index most.
TEST(NameTable, RenamesOfTheSameLengthNeverFillTheIndex) {
  auto name = [](int i, const char* ext) {
    char n[16];
    std::snprintf(n, sizeof n, "%08X.%s", i, ext);
    return std::string(n);
  };
  for (int names : {44, 89, 179, 1000}) {
    NameTable t;
    for (int i = 0; i < names; ++i) t.add(name(i, "PKT"), true);
    for (int i = 0; i < names; ++i) ASSERT_TRUE(t.rename(name(i, "PKT"), name(i, "kll")));
    for (int i = 0; i < names; ++i) ASSERT_TRUE(t.rename(name(i, "kll"), name(i, "new")));
    EXPECT_FALSE(t.contains("ABSENT.PKT")) << names;
    EXPECT_EQ(spellings(t, "absent.pkt"), std::vector<std::string>{}) << names;
    EXPECT_EQ(spellings(t, name(7, "NEW")), std::vector<std::string>{name(7, "new")}) << names;
    EXPECT_EQ(t.size(), static_cast<size_t>(names));
  }
}

}  // namespace
}  // namespace ombra
