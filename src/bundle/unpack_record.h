#pragma once
#include <string>
#include <vector>

#include "platform/file_identity.h"

namespace ombra {

/// The file that holds the record while a bundle is being unpacked. Its base
/// is longer than any packet's and its extension is one the working
/// extension may never be, so neither the catalogue nor the recovery of
/// leftovers ever takes it.
inline constexpr const char* kUnpackRecordName = "ombra-unpack.jnl";

/// What a run that is unpacking bundles keeps on the disk before it names
/// the first packet: the bundles and the names their packets get, so that a
/// later run can take back a half-unpacked bundle's packets.
struct UnpackRecord {
  struct Bundle {
    std::string name;  // as listed
    FileIdentity identity;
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
