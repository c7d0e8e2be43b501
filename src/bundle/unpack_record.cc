#include "bundle/unpack_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ombra {
namespace {

// Version 1 knew the bundle by device, inode and times, and was kept among
// the inbound's files, where it is never read now.
constexpr const char kSignature[] = "Ombra unpack record 2\n";
constexpr const char kEnd[] = "end\n";

// A name goes in with its length, so that no byte of it can end a field.
void put_name(std::string& out, const char* key, const std::string& name) {
  // Gives, for example, "packet 12 00000000.PKT" and a newline.
  out += key;
  out += ' ' + std::to_string(name.size()) + ' ';
  out += name;
  out += '\n';
}

/// Reads the fields back in the order they were written.
class Fields {
 public:
  explicit Fields(const std::string& bytes, size_t pos) : bytes_(bytes), pos_(pos) {}

  // The comparison takes no more bytes than are left, so a text cut short compares unequal.
  bool at(const char* text) const { return bytes_.compare(pos_, std::strlen(text), text) == 0; }

  bool name(const char* key, std::string* out) {
    const std::string lead = std::string(key) + ' ';
    if (!at(lead.c_str())) return false;
    pos_ += lead.size();
    uint64_t length = 0;
    // The length is held against the bytes left before it is used, so a name cut short fails here.
    if (!number(&length) || !skip(' ') || length > bytes_.size() - pos_) return false;
    *out = bytes_.substr(pos_, length);
    pos_ += length;
    return skip('\n');
  }

  bool numbers(const char* key, uint64_t* values, size_t count) {
    const std::string lead = std::string(key);
    if (!at(lead.c_str())) return false;
    pos_ += lead.size();
    for (size_t i = 0; i < count; ++i)
      if (!skip(' ') || !number(&values[i])) return false;
    return skip('\n');
  }

 private:
  bool skip(char c) {
    if (pos_ >= bytes_.size() || bytes_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool number(uint64_t* out) {
    size_t start = pos_;
    uint64_t v = 0;
    // Twenty digits are enough for the largest 64-bit value; a further digit stays unread and
    // fails the separator check that follows.
    while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9' && pos_ - start < 20)
      v = v * 10 + static_cast<uint64_t>(bytes_[pos_++] - '0');
    *out = v;
    return pos_ > start;
  }

  // Only a reference: the bytes must outlive this object.
  const std::string& bytes_;
  size_t pos_;
};

}  // namespace

std::string encode_record(const UnpackRecord& r) {
  std::string out = kSignature;
  for (const UnpackRecord::Bundle& b : r.bundles) {
    put_name(out, "bundle", b.name);
    char line[80];
    std::snprintf(line, sizeof line, "bytes %" PRIu64 " %" PRIu32 "\n", b.size, b.crc);
    out += line;
    out += b.named_whole ? "named 1\n" : "named 0\n";
    for (const std::string& p : b.packets) put_name(out, "packet", p);
  }
  out += kEnd;
  return out;
}

RecordState decode_record(const std::string& bytes, UnpackRecord* out) {
  const size_t signature = sizeof kSignature - 1;
  // A run killed as it began the record leaves a part of the signature, or
  // nothing at all, under the record's name.
  if (bytes.size() < signature)
    return std::string(kSignature).compare(0, bytes.size(), bytes) == 0 ? RecordState::kCut : RecordState::kNotOurs;
  if (bytes.compare(0, signature, kSignature) != 0) return RecordState::kNotOurs;
  *out = UnpackRecord{};
  Fields f(bytes, signature);
  for (UnpackRecord::Bundle b; f.name("bundle", &b.name); b = {}) {
    uint64_t bytes_of[2] = {}, named = 0;
    if (!f.numbers("bytes", bytes_of, 2) || !f.numbers("named", &named, 1)) return RecordState::kCut;
    b.size = bytes_of[0];
    b.crc = static_cast<uint32_t>(bytes_of[1]);
    b.named_whole = named == 1;
    for (std::string p; f.name("packet", &p);) b.packets.push_back(p);
    out->bundles.push_back(std::move(b));
  }
  return f.at(kEnd) ? RecordState::kWhole : RecordState::kCut;
}

}  // namespace ombra
