#pragma once
// How many copies of each message the packets of a directory hold, for the
// tests that check every message came exactly once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "packets.h"

namespace testlib {

/// Copies of each message (by its bytes) in the *.PKT files of `dir`; a
/// packet that cannot be parsed fails the test.
inline std::map<std::string, size_t> message_copies(const TempDir& dir) {
  std::map<std::string, size_t> out;
  for (const std::string& name : dir.list()) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".PKT") continue;
    ParsedPacket p;
    std::string error;
    EXPECT_TRUE(parse_packet(dir.read(name), &p, &error)) << name << ": " << error;
    for (const auto& m : p.messages) ++out[m.bytes];
  }
  return out;
}

/// Every message of `written` is found exactly once among `found` (copies
/// by bytes): none lost, none repeated.
inline void expect_each_once(const std::map<std::string, size_t>& found, const std::vector<std::string>& written) {
  size_t lost = 0, duplicated = 0;
  for (const std::string& m : written) {
    const auto it = found.find(m);
    const size_t n = it == found.end() ? 0 : it->second;
    lost += n == 0;
    duplicated += n > 1;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(duplicated, 0u);
}

}  // namespace testlib
