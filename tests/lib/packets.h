#pragma once
// Builds and checks packets for the tests, written from the packet layout
// alone so that a mistake of the tool's own parser cannot hide here.
#include <cstdint>
#include <string>
#include <vector>

namespace testlib {

/// The fields of a 58-byte packet header; everything not named is zero.
struct HeaderSpec {
  uint16_t orig_node = 1, dest_node = 2;
  uint16_t year = 2026, month = 11, day = 22, hour = 3, minute = 4, second = 5, baud = 0;
  uint16_t type = 2;
  uint16_t orig_net = 5020, dest_net = 5020;
  uint8_t prod_code = 0, serial = 0;
  std::string password;  // at most 8 bytes
  uint16_t orig_zone = 2, dest_zone = 2;
  std::string fill;  // at most 20 bytes
};

/// One packed message. `date` is written into the 20-byte field as given
/// (cut or NUL-padded to 20 bytes); with `date_raw` the 20 bytes are taken
/// as they are.
struct MessageSpec {
  std::string to = "All";
  std::string from = "Sysop";
  std::string subject = "Hello";
  std::string text = "Hello world\r";
  std::string date = "01 Jan 99  10:00:00";
  bool date_raw = false;
  uint8_t type_low = 2, type_high = 0;
  uint16_t orig_node = 1, dest_node = 2, orig_net = 5020, dest_net = 5020, attribute = 0, cost = 0;
};

std::string make_header(const HeaderSpec& h = {});
std::string make_message(const MessageSpec& m);
/// An echomail message: text "AREA:<area>\r" followed by `body`.
std::string echo_message(const std::string& area, const std::string& subject, const std::string& date,
                         const std::string& body = "text\r");
/// Header, the messages back to back, and the two-byte terminator.
std::string make_packet(const HeaderSpec& h, const std::vector<std::string>& messages, bool terminator = true);

/// A message found in a packet.
struct ParsedMessage {
  uint64_t offset = 0;  // of its header in the file
  std::string bytes;    // the whole packed message
  std::string to, from, subject, text, date;
};

/// A strictly well-formed packet: header, messages with byte 0 of their type
/// equal to 2, the terminator, nothing after it.
struct ParsedPacket {
  std::string header;
  std::vector<ParsedMessage> messages;
};

/// Parses `data` strictly; false with a reason in `error` when it is not a
/// well-formed packet.
bool parse_packet(const std::string& data, ParsedPacket* out, std::string* error);

}  // namespace testlib
