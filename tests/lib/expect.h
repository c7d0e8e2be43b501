#pragma once
// Expectations for whole runs, computed without the tool's own code: the
// message order a load must have, CRC signatures of headers, and what the
// console reported group by group.
#include <cstdint>
#include <string>
#include <vector>

#include "packets.h"

namespace testlib {

/// CRC-32 (reflected 0xEDB88320) over `data` with the register starting at
/// `init`, no final inversion.
uint32_t crc32_raw(const std::string& data, uint32_t init = 0xFFFFFFFFu);

/// The signature of a 58-byte packet header: the CRC with bytes 4..17 zeroed.
uint32_t header_signature(const std::string& header);

/// Calendar time of an FTS-0001 date text read as UTC, or 0xFFFFFFFF.
uint32_t reference_date(const std::string& date);

/// Order of two messages in a load: area (exact), subject (after "Re: " and
/// "NN:", letters folded), date, then the text after ".MSGID". -1, 0 or +1.
int reference_compare(const ParsedMessage& a, const ParsedMessage& b);

/// The console text with the figures that vary from run to run (seconds and
/// the rate per second) replaced by '#'.
std::string mask_times(const std::string& console);

/// One "Processing" block of the console.
struct GroupReport {
  std::string packet;                // as in "Processing %s.. "
  std::vector<std::string> reading;  // the "Reading %s" names, in order
  std::vector<long> loads;           // message count of each flush; 0 for "Nothing in buffer"
  long in = -1, out = -1;            // from the group statistics; -1 when absent
};

struct ConsoleReport {
  std::vector<GroupReport> groups;
  long in = -1, out = -1;  // closing totals
};

ConsoleReport parse_console(const std::string& console);

}  // namespace testlib
