#pragma once
// ombra-dump: shows what a packet holds, message by message, and where it is
// damaged, as the merge would read it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ombra::dump {

/// What is wrong with a region of a packet.
enum class DamageKind {
  kShortFile,        // too short for a packet header
  kNotType2,         // the header's packet type is not 2
  kStrayBytes,       // bytes that are not a message
  kCutHeader,        // the file ends inside a message header
  kCutMessage,       // the file ends inside a message's strings
  kNoTerminator,     // the last message is not followed by two zero bytes
  kAfterTerminator,  // bytes follow a terminator
  kRefused,          // a message other tossers refuse (header limits broken)
};

struct Damage {
  DamageKind kind;
  uint64_t offset = 0;  // first byte of the region
  uint64_t length = 0;  // bytes in it
  std::string reason;   // for a refused message: which limit it breaks
};

/// One message as the merge finds it.
struct MessageInfo {
  uint64_t offset = 0;  // of its 34-byte header
  uint64_t length = 0;  // header through the NUL of its text
  bool netmail = true;
  std::string area, from, to, subject, date, msgid;  // raw bytes
  std::string refused;  // why other tossers refuse it; empty when they take it
};

/// The packet header fields a sysop looks at.
struct HeaderInfo {
  uint16_t orig_zone = 0, orig_net = 0, orig_node = 0;
  uint16_t dest_zone = 0, dest_net = 0, dest_node = 0;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // month counts from 0
  uint16_t packet_type = 0;
  uint8_t product_code = 0;
  bool password_set = false;
};

struct PacketInfo {
  uint64_t size = 0;
  bool has_header = false;  // 58 bytes were there to read
  HeaderInfo header;
  std::vector<MessageInfo> messages;
  std::vector<Damage> damage;  // in file order
  bool well_formed() const { return damage.empty(); }
};

/// Reads the packet at `path`. False, with the reason in `error`, when it
/// cannot be opened or read; a damaged packet is read as far as it goes.
bool inspect_packet(const std::string& path, PacketInfo* out, std::string* error);

/// The printed form of one packet: header, a line per message and per
/// damaged region in file order, and a closing count.
std::string format_packet(const std::string& name, const PacketInfo& info);

/// The command: dumps every file named in `argv` to `out`, reports errors
/// on `err`. 0 when every packet is well-formed, 1 when damage was found,
/// 2 on a usage error or a file that cannot be read.
int dump_command(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace ombra::dump
