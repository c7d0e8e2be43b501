#include "platform/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "common/crc32.h"
#include "files.h"
#include "platform/input_file.h"

namespace ombra {
namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

uint32_t crc32_of(const std::string& s) { return crc32_update(kCrcStart, s.data(), s.size()); }

int open_file(const testlib::TempDir& dir, const std::string& name) {
  return ::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC);
}

// What a stream hands out, read in uneven steps: the bytes, with the
// checksum at the position after each step, then the end.
struct Reading {
  std::string bytes;
  std::vector<std::optional<uint32_t>> checksums;
  bool eof = false;
  int error = 0;
};

Reading read_through(InputFile& in) {
  Reading r;
  static const size_t steps[] = {1, 57, 4096, 32768, 999, 70000};
  for (size_t i = 0; !in.eof(); ++i) {
    std::string part(steps[i % 6], '\0');
    part.resize(in.read(part.data(), part.size()));
    r.bytes += part;
    r.checksums.push_back(in.checksum_to(in.position()));
  }
  r.eof = in.eof();
  r.error = in.error();
  return r;
}

// A stream over a file whose first bytes were read ahead hands out what a
// stream reading the file itself does, with the same checksums, whatever
// the size against the stream's blocks and the most read ahead.
TEST(ReadAhead, StreamOverBytesReadAheadReadsAsOneReadingTheFile) {
  std::unique_ptr<ReadAhead> ahead = ReadAhead::start(posix_file_system());
  ASSERT_NE(ahead, nullptr);
  testlib::TempDir dir;
  const size_t sizes[] = {0,
                          1,
                          32767,
                          32768,
                          32769,
                          100000,
                          ReadAhead::kMostPerFile - 1,
                          ReadAhead::kMostPerFile,
                          ReadAhead::kMostPerFile + 1,
                          300000};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = pattern(size, static_cast<unsigned>(size));
    dir.write("f", data);
    InputFile plain;
    plain.attach(posix_file_system(), open_file(dir, "f"), nullptr);
    const int fd = open_file(dir, "f");
    const int slot = ahead->ask(fd, size);
    ASSERT_GE(slot, 0);
    ahead->go();
    const StagedBytes& staged = ahead->take(slot);
    EXPECT_EQ(staged.size, std::min(size, ReadAhead::kMostPerFile));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(staged.size));
    InputFile fast;
    fast.attach(posix_file_system(), fd, nullptr, &staged);
    const Reading want = read_through(plain), got = read_through(fast);
    EXPECT_EQ(got.bytes, data);
    EXPECT_EQ(got.checksums, want.checksums);
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.error, 0);
    // Behind the position the bytes are read again, and vouched for.
    EXPECT_EQ(fast.checksum_to(size / 3), plain.checksum_to(size / 3));
    fast.close();
    ahead->give_back(slot);
  }
  EXPECT_EQ(ahead->free_slots(), ReadAhead::kSlots);
}

// A seek away from the bytes read ahead goes to the file, and the stream
// reads on from there as one that read the file itself.
TEST(ReadAhead, SeekBackLeavesTheBytesReadAhead) {
  std::unique_ptr<ReadAhead> ahead = ReadAhead::start(posix_file_system());
  ASSERT_NE(ahead, nullptr);
  testlib::TempDir dir;
  const std::string data = pattern(90000, 7);
  dir.write("f", data);
  const int fd = open_file(dir, "f");
  const int slot = ahead->ask(fd, data.size());
  ahead->go();
  InputFile in;
  in.attach(posix_file_system(), fd, nullptr, &ahead->take(slot));
  std::string head(50000, '\0');
  ASSERT_EQ(in.read(head.data(), head.size()), head.size());
  ASSERT_TRUE(in.seek(100));
  std::string rest(data.size(), '\0');
  rest.resize(in.read(rest.data(), rest.size()));
  EXPECT_EQ(rest, data.substr(100));
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(in.checksum_to(data.size()), crc32_of(data));
  in.close();
  ahead->give_back(slot);
}

// Bytes added after the reading ahead met the end come with the next read,
// as they do for a stream that met the end itself; a file that grew past
// what was read ahead is read on from the descriptor.
TEST(ReadAhead, FileThatGrewIsReadOnFromTheDescriptor) {
  std::unique_ptr<ReadAhead> ahead = ReadAhead::start(posix_file_system());
  ASSERT_NE(ahead, nullptr);
  testlib::TempDir dir;
  const std::string first = pattern(5000, 1), more = pattern(200000, 2);
  dir.write("f", first);
  const int fd = open_file(dir, "f");
  const int slot = ahead->ask(fd, first.size());
  ahead->go();
  const StagedBytes& staged = ahead->take(slot);
  EXPECT_TRUE(staged.ended);
  dir.write("f", first + more);  // rewritten in place: the same file
  InputFile in;
  in.attach(posix_file_system(), fd, nullptr, &staged);
  std::string got(first.size() + 1, '\0');
  got.resize(in.read(got.data(), got.size()));
  EXPECT_EQ(got, first);
  EXPECT_TRUE(in.eof());
  std::string rest(more.size() + 1, '\0');
  rest.resize(in.read(rest.data(), rest.size()));
  EXPECT_EQ(rest, more);
  EXPECT_EQ(in.checksum_to(first.size() + more.size()), crc32_of(first + more));
  in.close();
  ahead->give_back(slot);
}

// Every slot can be asked for at once, and one given back without being
// taken (read or not) is free again, its file no longer read.
TEST(ReadAhead, SlotsAreGivenBackTakenOrNot) {
  std::unique_ptr<ReadAhead> ahead = ReadAhead::start(posix_file_system());
  ASSERT_NE(ahead, nullptr);
  testlib::TempDir dir;
  dir.write("f", pattern(40000, 3));
  for (int round = 0; round < 3; ++round) {
    int fds[ReadAhead::kSlots], slots[ReadAhead::kSlots];
    for (size_t i = 0; i < ReadAhead::kSlots; ++i) {
      fds[i] = open_file(dir, "f");
      slots[i] = ahead->ask(fds[i], 40000);
      ASSERT_GE(slots[i], 0);
    }
    EXPECT_EQ(ahead->ask(fds[0], 1), -1);
    ahead->go();
    EXPECT_EQ(ahead->take(slots[round]).size, 40000u);
    for (size_t i = 0; i < ReadAhead::kSlots; ++i) {
      ahead->give_back(slots[i]);
      ::close(fds[i]);
    }
    EXPECT_EQ(ahead->free_slots(), ReadAhead::kSlots);
  }
}

}  // namespace
}  // namespace ombra
