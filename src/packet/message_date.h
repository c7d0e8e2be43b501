#pragma once
#include <cstdint>

namespace ombra {

inline constexpr uint32_t kUnknownDate = 0xFFFFFFFFu;

/// Converts a message's date text (FTS-0001 "01 Jan 86  02:34:56", read by
/// position: day, month name, year, hour, minute, second) taken as local
/// time into seconds since 1970 UTC. At most 48 bytes are read. Out-of-range
/// fields carry as mktime carries them; kUnknownDate when the result lies
/// outside 0 .. 0xFFFFFFFE.
uint32_t parse_message_date(const char* text);

}  // namespace ombra
