#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_roles.h"
#include "platform/state_directory.h"

namespace ombra {

/// What a run that is unpacking bundles keeps on the disk before it names
/// the first packet: the bundles and the names their packets get, so that a
/// later run can take back a half-unpacked bundle's packets.
struct UnpackRecord {
  struct Bundle {
    std::string name;  // as listed
    uint64_t size = 0;  // the bundle is known by its size and the CRC-32 of all its bytes
    uint32_t crc = 0;
    bool named_whole = true;  // each packet got its name only once it was whole on the disk
    std::vector<std::string> packets;
  };
  std::vector<Bundle> bundles;
};

/// The record's bytes: a signature line, then the fields, then an end line.
std::string encode_record(const UnpackRecord& record);

enum class RecordState {
  kNotOurs,  // no signature: some other program's file
  kCut,      // ours (or a part of the signature, or empty), but cut short
             // before its end: no packet was named after it
  kWhole,
};
RecordState decode_record(const std::string& bytes, UnpackRecord* out);

}  // namespace ombra
